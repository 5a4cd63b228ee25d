/*
 * Runs one turn's text through a fixed chain of tests and returns the first answer found. The text
 * is normalised, checked for injection phrases and lower-cased; whole-phrase answers and short
 * greetings come first, then arithmetic, percentages, date and time, and last unit conversion. A
 * test returns an empty optional to hand the text on, so the order decides which one wins when
 * several could match. The helpers pass string views into the lower-cased string, which has to
 * outlive them.
 */
#include "input_pipeline/canned_reply.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "input_pipeline/input_guard.h"
#include "input_pipeline/numbers.h"
#include "input_pipeline/unit_conversion.h"
#include "pipeline/pipeline.h"
#include "util/utf8.h"

namespace zembra::input_pipeline {

namespace {

using Phrases = std::initializer_list<std::string_view>;

constexpr std::string_view kHello = "Hello! How can I help you today?";
constexpr std::string_view kHelloShort = "Hello! What can I help you with?";
constexpr std::string_view kHelp =
    "Here are some things I can help with:\n"
    "\u2022 Answer questions\n"
    "\u2022 Search your documents (vault)\n"
    "\u2022 Browse the web\n"
    "\u2022 Summarise text\n"
    "\n"
    "Just type your question or request.";

// Phrases is a view of an array that lives as long as the row object it initialised. A copied row
// would still point at the first row's array, so rows are read in place.
struct ExactRow {
  std::string_view answer;
  Phrases phrases;
};

const std::array<ExactRow, 17>& exact_rows() {
  static const std::array<ExactRow, 17> rows = {{
      {kHello, {"hi", "yo", "hey", "sup", "hiya", "hello", "howdy", "greetings"}},
      {"Goodbye! Feel free to come back anytime.", {"bye", "cya", "later", "goodbye", "see you", "farewell"}},
      {"You're welcome!", {"ty", "thx", "thanks", "cheers", "thank you", "appreciate it"}},
      {"Got it. What would you like to do next?",
       {"k", "ok", "okay", "sure", "noted", "got it", "alright", "understood"}},
      {"Understood. Is there anything else I can help with?", {"no", "yes", "yep", "yup", "nah", "yeah", "nope"}},
      {"I'm here. Go ahead.", {"hi?", "ping", "test", "hey?", "hello?"}},
      {kHelp, {"help", "help?"}},
      {"All systems operational. What can I help you with?", {"what up", "whats up", "what's up"}},
      {"I'm ZEMBRA, running well and ready to help. What do you need?",
       {"how are you", "how do you do", "how's it going", "how are you doing"}},
      {"I'm ZEMBRA, your assistant on this computer. How can I help?",
       {"who are you", "who are you?", "what are you", "what are you?"}},
      {"Yes. I am ZEMBRA, a local AI assistant running entirely on your device.",
       {"are you an ai", "are you a bot", "are you an ai?", "are you a bot?"}},
      {"I can answer questions, search your documents, browse the web, and run local AI \u2014 all privately on "
       "your device. What do you need?",
       {"what do you do", "what can you do", "what do you do?", "what can you do?"}},
      {"My name is ZEMBRA.", {"what's your name", "what is your name", "what's your name?", "what is your name?"}},
      {"Good morning! What can I help you with today?", {"morning", "good morning"}},
      {"Good afternoon! How can I assist you?", {"afternoon", "good afternoon"}},
      {"Good evening! What can I do for you?", {"evening", "good evening"}},
      {"Good night! Rest well.", {"night", "goodnight", "good night"}},
  }};
  return rows;
}

// Positions are compared with the weekday number of LocalTime, so the order is part of the logic:
// Monday stands at 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};

bool one_of(std::string_view s, Phrases phrases) {
  for (std::string_view p : phrases)
    if (s == p) return true;
  return false;
}

// Gives back a shorter view of the caller's characters, not a copy. Text made only of question
// marks becomes empty.
std::string_view strip_trailing_questions(std::string_view s) {
  while (!s.empty() && s.back() == '?') s.remove_suffix(1);
  return s;
}

// The prefix must not be empty: an empty one matches again after each pass and the loop would not
// end.
std::string_view strip_repeated_prefix(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continuing behind the inserted text keeps a replacement from being scanned again. It also
    // means that `from` must not be empty, since an empty string is found at every position.
    pos += to.size();
  }
  return s;
}

// ----------------------------------------------------------------------------------------- arithmetic

std::optional<std::string> arithmetic(const std::string& lower) {
  std::string_view a = utf8::trim(lower);
  a = utf8::trim(strip_trailing_questions(a));
  for (std::string_view prefix : {"what is", "what's", "calculate", "compute", "solve"})
    a = strip_repeated_prefix(a, prefix);
  a = utf8::trim(strip_trailing_questions(utf8::trim(a)));

  std::string x(a);
  constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {" plus ", "+"},          {" minus ", "-"}, {" times ", "*"}, {" multiplied by ", "*"},
      {" divided by ", "/"},    {" x ", "*"},     {"\u00d7", "*"},  {"\u00f7", "/"}};
  // This has to happen before white space is removed, because the word operators are recognised by
  // the blanks around them: " x " is a multiplication, an x inside a word is not.
  for (const auto& [word, op] : kWords) x = replace_all(std::move(x), word, op);
  // numbers::read rejects blanks, so "2 + 2" must become "2+2" first.
  x = fold_for_matching(x);

  // A leading minus belongs to the first number: in "-5+3" the search starts behind it and the
  // split gives -5 and 3.
  const std::size_t start = x.starts_with('-') ? 1 : 0;
  for (char op : {'+', '-', '*', '/'}) {
    const std::size_t pos = x.find(op, start);
    if (pos == std::string::npos || pos == 0 || pos + 1 == x.size()) continue;
    const std::string_view right = std::string_view(x).substr(pos + 1);
    // A minus is allowed on the right, so "5+-3" gives 2. Another operator there skips this split,
    // and "1+2+3" ends without an answer.
    if (right.find_first_of("+*/") != std::string_view::npos) continue;
    const auto l = numbers::read(std::string_view(x).substr(0, pos));
    const auto r = numbers::read(right);
    // Once a split leaves something that is not a number, no other operator is tried. This is how
    // "2*3+4" (left side "2*3") and ordinary text with a hyphen or slash pass on to the later
    // tests.
    if (!l || !r) return std::nullopt;
    double result = 0;
    switch (op) {
      case '+': result = *l + *r; break;
      case '-': result = *l - *r; break;
      case '*': result = *l * *r; break;
      default:
        if (*r == 0.0) return "Division by zero is undefined.";
        result = *l / *r;
    }
    // Larger, fractional and infinite results take the other branch, where 10/4 is printed as
    // "2.500000" and cut to "2.5".
    const bool whole = std::isfinite(result) && std::fabs(result) < 1e15 && result == std::trunc(result);
    return fmt::format("The answer is {}.",
                       whole ? numbers::print_whole(result) : numbers::cut(numbers::print_fixed(result, 6)));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------- percentages

std::optional<std::string> percentages(const std::string& lower) {
  std::string_view p = strip_trailing_questions(utf8::trim(lower));
  p = strip_repeated_prefix(p, "what is ");
  p = strip_repeated_prefix(p, "calculate ");
  p = utf8::trim(p);

  // The rewriting goes into a separate string because the second shape needs the original words in
  // `p`: "10 is what percent of 50" turns into "10 is what% of 50" here, fails to read as a
  // percentage, and is found in `p` below.
  std::string y = replace_all(std::string(p), " percent of ", "% of ");
  y = replace_all(std::move(y), " percent off ", "% off ");
  if (const std::size_t sign = y.find('%'); sign != std::string::npos) {
    const std::string_view yv = y;
    const auto pct = numbers::read_without_commas(utf8::trim(yv.substr(0, sign)));
    const std::string_view rest = utf8::trim(yv.substr(sign + 1));
    const bool discount = rest.starts_with("off ");
    const bool share = !discount && rest.starts_with("of ");
    if (pct && (discount || share)) {
      // Skips "off " (4 characters) or "of " (3), leaving only the base amount.
      const auto base = numbers::read_without_commas(utf8::trim(rest.substr(discount ? 4 : 3)));
      if (base) {
        // For "20% off 50" this is 10, so the answer shows 40.00 with a saving of 10.00; "20% of
        // 50" shows the 10.00 itself.
        const double v = *pct * *base / 100;
        if (share)
          return fmt::format("{}% of {} is **{}**.", numbers::print_number(*pct), numbers::print_number(*base),
                             numbers::print_fixed(v, 2));
        return fmt::format("{}% off {} is **{}** (saving {}).", numbers::print_number(*pct),
                           numbers::print_number(*base), numbers::print_fixed(*base - v, 2),
                           numbers::print_fixed(v, 2));
      }
    }
  }

  for (std::string_view phrase : {"is what percent of", "as a percentage of"}) {
    const std::size_t at = p.find(phrase);
    if (at == std::string_view::npos) continue;
    const auto a = numbers::read_without_commas(utf8::trim(p.substr(0, at)));
    const auto b = numbers::read_without_commas(utf8::trim(p.substr(at + phrase.size())));
    if (!a || !b) return std::nullopt;
    if (*b == 0.0) return "Cannot divide by zero.";
    // "10 is what percent of 50" gives 10 / 50 * 100 = 20, printed without decimals; 1 of 3 gives
    // 33.33.
    const double q = *a / *b * 100;
    // Infinity equals its own truncation, so without the finite test it would be printed as the
    // largest 64-bit integer.
    const bool whole = std::isfinite(q) && q == std::trunc(q);
    return fmt::format("{} is **{}%** of {}.", numbers::print_number(*a),
                       whole ? numbers::print_whole(q) : numbers::cut(numbers::print_fixed(q, 2)),
                       numbers::print_number(*b));
  }
  return std::nullopt;
}

// --------------------------------------------------------------------------------------- date and time

std::string twelve_hour_time(const platform::LocalTime& t) {
  // Hours 0 and 12 both show as 12, so 00:05 is "12:05 AM", 12:05 is "12:05 PM" and 13:05 is
  // "01:05 PM".
  const unsigned hour = t.hour % 12 == 0 ? 12 : t.hour % 12;
  return fmt::format("{:02}:{:02} {}", hour, t.minute, t.hour < 12 ? "AM" : "PM");
}

// Compares whole phrases, so `d` must be lower-case, trimmed and without trailing question marks.
// One LocalTime serves the entire answer, which keeps weekday, month and day consistent.
std::optional<std::string> date_and_time(std::string_view d, const platform::LocalTime& now) {
  const std::string_view weekday = platform::weekday_name(now.weekday);
  const std::string_view month = platform::month_name(now.month);
  if (one_of(d, {"time", "current time", "whats the time", "what time is it", "what's the time"}))
    return fmt::format("The current time is {}.", twelve_hour_time(now));
  if (one_of(d, {"todays date", "today's date", "what's today", "what is today", "whats todays date",
                 "what's today's date", "what is todays date", "what is today's date"}))
    return fmt::format("Today is {}, {} {}, {}.", weekday, month, now.day, now.year);
  if (one_of(d, {"current year", "what year is it"})) return fmt::format("It is {}.", now.year);
  if (one_of(d, {"current month", "what month is it"})) return fmt::format("It is {} {}.", month, now.year);
  if (one_of(d, {"what day is it", "what day is today", "what day of the week is it"}))
    return fmt::format("Today is {}.", weekday);

  for (unsigned w = 0; w < kWeekdays.size(); ++w) {
    if (d == fmt::format("is it {}", kWeekdays[w]) || d == fmt::format("is today {}", kWeekdays[w]))
      return fmt::format("{}, today is {}.", w == now.weekday ? "Yes" : "No", weekday);
  }
  for (unsigned w = 0; w < kWeekdays.size(); ++w) {
    if (d == fmt::format("days until {}", kWeekdays[w]) || d == fmt::format("how many days until {}", kWeekdays[w])) {
      // Adding 7 keeps the unsigned difference from wrapping below zero. From Friday (4) to Monday
      // (0) it is (0 + 7 - 4) % 7 = 3; the same weekday gives 0 and is answered as today, not as 7
      // days.
      const unsigned n = (w + 7 - now.weekday) % 7;
      if (n == 0) return fmt::format("Today is {}!", weekday);
      return fmt::format("{} day{} until {}.", n, n == 1 ? "" : "s", kWeekdays[w]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string fold_for_matching(std::string_view text) { return utf8::remove_white_space(text); }

std::optional<std::string> canned_reply(std::string_view text) {
  return canned_reply(text, platform::real_clock(), platform::system_time_zone());
}

std::optional<std::string> canned_reply(std::string_view text, const platform::Clock& clock,
                                        const platform::TimeZone& zone) {
  const std::string t = normalize_input(text);
  // A text with an injection phrase gets no canned answer, even if a later test would match it.
  if (detect_injection(t)) return std::nullopt;
  const std::string lower = utf8::to_lower(t);

  // Trailing question marks stay on here, because the phrase table tells "hi" from "hi?".
  const std::string_view e = utf8::trim(lower);
  for (const ExactRow& row : exact_rows())
    if (one_of(e, row.phrases)) return std::string(row.answer);

  // The word limit keeps a greeting followed by a real question out of this answer: "hey there" is
  // caught, a longer sentence goes on.
  if (query::pipeline::split_words(e).size() <= 3 &&
      (e.starts_with("hi ") || e.starts_with("hey ") || e.starts_with("hello ")))
    return std::string(kHelloShort);

  if (auto answer = arithmetic(lower)) return answer;
  if (auto answer = percentages(lower)) return answer;

  // The date phrases carry no question marks, so they are removed here, with a second trim for a
  // blank left in front of them.
  const std::string_view d = utf8::trim(strip_trailing_questions(utf8::trim(lower)));
  if (auto answer = date_and_time(d, zone.local(clock.now()))) return answer;

  // Passes the normalised text, not `lower`, since convert_units lower-cases it itself.
  return convert_units(t);
}

}  // namespace zembra::input_pipeline
