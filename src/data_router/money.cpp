// Money questions: crypto-currency and market symbols, currency pairs.
#include <array>

#include "data_router/data_router.h"
#include "data_router/text_support.h"

namespace zembra::data_router {
namespace {

// One symbol with up to three spellings that lead to it. The array is fixed at three, so a row
// with fewer spellings leaves empty views at the end, which row_matches skips.
struct SymbolRow {
  std::array<std::string_view, 3> words;  // empty entries pad
  std::string_view symbol;
};

// A coin name alone is not enough: find_symbol wants one of these words too, so "bitcoin" by
// itself gives nothing while "bitcoin price" gives BTC-USD.
constexpr std::array<std::string_view, 15> kCryptoPriceWords = {"price", "worth", "cost", "trading", "market cap",
                                                                "how much", "usd", "gbp", "eur", "dollar",
                                                                "pound", "euro", "crypto", "coin", "token"};
// The first matching row wins, whatever the word order of the question: "ethereum or bitcoin
// price" gives BTC-USD. Rows such as chainlink and polkadot match by full name only.
constexpr std::array<SymbolRow, 20> kCryptoSymbols = {{
    {{"bitcoin", "btc"}, "BTC-USD"},          {{"ethereum", "eth"}, "ETH-USD"},   {{"solana"}, "SOL-USD"},
    {{"cardano", "ada"}, "ADA-USD"},          {{"dogecoin", "doge"}, "DOGE-USD"}, {{"ripple", "xrp"}, "XRP-USD"},
    {{"litecoin", "ltc"}, "LTC-USD"},         {{"chainlink"}, "LINK-USD"},        {{"polkadot"}, "DOT-USD"},
    {{"avalanche", "avax"}, "AVAX-USD"},      {{"shiba inu", "shib"}, "SHIB-USD"}, {{"bnb", "binance coin"}, "BNB-USD"},
    {{"polygon", "matic"}, "MATIC-USD"},      {{"tron", "trx"}, "TRX-USD"},       {{"uniswap"}, "UNI-USD"},
    {{"xlm"}, "XLM-USD"},                     {{"monero", "xmr"}, "XMR-USD"},     {{"cosmos"}, "ATOM-USD"},
    {{"near protocol"}, "NEAR-USD"},          {{"internet computer", "icp"}, "ICP-USD"},
}};

constexpr std::array<std::string_view, 11> kMarketPriceWords = {"price", "stock",    "shares", "share",  "trading", "market cap",
                                                                "worth", "value", "ticker", "how much", "quote"};
// Spellings are compared as whole words with punctuation and spaces dropped. So " arm " behaves
// like "arm", "s&p 500" is the three words s, p and 500, and "meta" does not match "metal". As the
// scan stops at the first hit, a new row placed higher takes precedence over those below it.
constexpr std::array<SymbolRow, 28> kMarketSymbols = {{
    {{"apple", "aapl"}, "AAPL"},
    {{"microsoft", "msft"}, "MSFT"},
    {{"google", "alphabet", "googl"}, "GOOGL"},
    {{"amazon", "amzn"}, "AMZN"},
    {{"meta", "facebook"}, "META"},
    {{"nvidia", "nvda"}, "NVDA"},
    {{"tesla", "tsla"}, "TSLA"},
    {{"netflix", "nflx"}, "NFLX"},
    {{"uber"}, "UBER"},
    {{"spotify"}, "SPOT"},
    {{"paypal"}, "PYPL"},
    {{"intel"}, "INTC"},
    {{"amd", "advanced micro"}, "AMD"},
    {{"qualcomm"}, "QCOM"},
    {{"shopify"}, "SHOP"},
    {{"coinbase"}, "COIN"},
    {{"palantir"}, "PLTR"},
    {{"snowflake"}, "SNOW"},
    {{"arm holdings", " arm "}, "ARM"},
    {{"openai"}, "MSFT"},
    {{"s&p 500", "s&p500", "spy"}, "SPY"},
    {{"nasdaq", "qqq"}, "QQQ"},
    {{"dow jones", "dia"}, "DIA"},
    {{"gold price", "gold"}, "GC=F"},
    {{"silver price", "silver"}, "SI=F"},
    {{"crude oil", "oil price", "wti oil"}, "CL=F"},
    {{"natural gas", "natgas"}, "NG=F"},
    {{"copper price", "copper"}, "HG=F"},
}};

// The spaces at the ends of entries such as "usd to " have no effect, because contains_phrase cuts
// phrases into words. Broad entries such as "rate" and "how many" do little alone, since
// is_fx_query also needs a currency.
constexpr std::array<std::string_view, 13> kFxWords = {"exchange rate", "convert", "conversion", "usd to ", "eur to ",
                                                       "gbp to ",       "how many", "rate",      "fx",      "forex",
                                                       " in dollars",   " in euros", " in pounds"};
// Row order decides which code comes first in the pair is_fx_query returns. Plurals are not
// folded, so "euros" needs its own entry beside "euro".
constexpr std::array<SymbolRow, 17> kCurrencies = {{
    {{"us dollar", "usd", "dollar"}, "USD"},
    {{"euro", "eur", "euros"}, "EUR"},
    {{"british pound", "gbp", "pound"}, "GBP"},
    {{"japanese yen", "jpy", "yen"}, "JPY"},
    {{"canadian dollar", "cad"}, "CAD"},
    {{"australian dollar", "aud"}, "AUD"},
    {{"swiss franc", "chf", "franc"}, "CHF"},
    {{"chinese yuan", "cny", "yuan"}, "CNY"},
    {{"indian rupee", "inr", "rupee"}, "INR"},
    {{"mexican peso", "mxn", "peso"}, "MXN"},
    {{"brazilian real", "brl", "real"}, "BRL"},
    {{"south african rand", "zar"}, "ZAR"},
    {{"singapore dollar", "sgd"}, "SGD"},
    {{"hong kong dollar", "hkd"}, "HKD"},
    {{"norwegian krone", "nok"}, "NOK"},
    {{"swedish krona", "sek"}, "SEK"},
    {{"danish krone", "dkk"}, "DKK"},
}};

// True as soon as one phrase occurs as whole words in the text.
template <std::size_t N>
bool any_phrase(const std::string& lower, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (contains_phrase(lower, w)) return true;
  return false;
}

// One spelling is enough. contains_phrase also rejects a phrase without words, so the test for
// padding saves a call and does not change the result.
bool row_matches(const std::string& lower, const SymbolRow& row) {
  for (auto w : row.words)
    if (!w.empty() && contains_phrase(lower, w)) return true;
  return false;
}

// Needs both a keyword and a row. "How much is ETH in USD?" passes on "how much", then "eth"
// selects ETH-USD.
template <std::size_t N, std::size_t M>
std::optional<std::string> find_symbol(std::string_view question, const std::array<std::string_view, N>& keywords,
                                       const std::array<SymbolRow, M>& rows) {
  const std::string lower = text::lower(question);
  // The keyword test comes first, so ordinary text that merely names a company or coin ends here
  // without a walk through the symbol table.
  if (!any_phrase(lower, keywords)) return std::nullopt;
  for (const auto& row : rows)
    if (row_matches(lower, row)) return std::string(row.symbol);
  return std::nullopt;
}

}  // namespace

// classify asks this before find_market_symbol, so "bitcoin or apple stock price" is answered as
// BTC-USD.
std::optional<std::string> find_crypto_symbol(std::string_view question) {
  return find_symbol(question, kCryptoPriceWords, kCryptoSymbols);
}

// Runs before is_fx_query in classify, so "gold price in euro" becomes GC=F and not a currency
// pair.
std::optional<std::string> find_market_symbol(std::string_view question) {
  return find_symbol(question, kMarketPriceWords, kMarketSymbols);
}

// Returns the two codes of a pair, or nothing unless both an exchange word and a currency are
// found. "100 usd to eur" passes on "usd to " and gives USD and EUR.
std::optional<std::pair<std::string, std::string>> is_fx_query(std::string_view question) {
  const std::string lower = text::lower(question);
  if (!any_phrase(lower, kFxWords)) return std::nullopt;
  std::vector<std::string> codes;
  // A row adds its code at most once, however many of its spellings occur, so two collected codes
  // are always different. The scan ends at the second, and further currencies are ignored.
  for (const auto& row : kCurrencies) {
    if (row_matches(lower, row)) codes.emplace_back(row.symbol);
    if (codes.size() == 2) break;
  }
  // "how many people" passes the word test but names no currency, and is turned away here.
  if (codes.empty()) return std::nullopt;
  if (codes.size() == 1) {
    // A single currency is paired with USD, as in "convert 20 chf" giving CHF and USD. USD itself
    // gets EUR, so that a currency is not paired with itself.
    if (codes[0] == "USD") return std::pair<std::string, std::string>{"USD", "EUR"};
    return std::pair<std::string, std::string>{codes[0], "USD"};
  }
  return std::pair<std::string, std::string>{codes[0], codes[1]};
}

// The match is exact and case-sensitive, so the keys must be spelled as in kMarketSymbols. Company
// shares such as AAPL give nothing, which leaves their name to the caller.
std::optional<std::string> commodity_display_name(std::string_view symbol) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"SPY", "S&P 500 ETF (SPY)"}, {"QQQ", "Nasdaq-100 ETF (QQQ)"}, {"DIA", "Dow Jones ETF (DIA)"},
      {"GC=F", "Gold"},             {"SI=F", "Silver"},              {"CL=F", "Crude Oil (WTI)"},
      {"NG=F", "Natural Gas"},      {"HG=F", "Copper"}};
  for (const auto& [s, name] : kNames)
    if (s == symbol) return std::string(name);
  return std::nullopt;
}

// Each unit starts with a space so that it can follow a price directly. Symbols without a unit,
// the three index funds among them, give an empty string.
std::string commodity_unit(std::string_view symbol) {
  static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {{"GC=F", " per troy oz"},
                                                                            {"SI=F", " per troy oz"},
                                                                            {"CL=F", " per barrel"},
                                                                            {"NG=F", " per MMBtu"},
                                                                            {"HG=F", " per lb"}};
  for (const auto& [s, unit] : kUnits)
    if (s == symbol) return std::string(unit);
  return "";
}

}  // namespace zembra::data_router
