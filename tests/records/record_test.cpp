// Reading and writing declared records, kinds and generic values under the one set of JSON rules.
#include "records/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rt {

// Fixes the rules of the record layer: what is accepted, the exact error text and position, and
// the exact text written. The types in namespace rt carry descriptions that drive both reading and
// writing. Each test sends literals through from_json() for text or from_value() for parsed JSON,
// and compares with a sample record or, through err(), with a message. The two readers share their
// rules, but only the text reader reports line and column. Round-trip tests then join to_json()
// and the reader.
struct Folder {
  std::string id;
  bool operator==(const Folder&) const = default;
};
// Found by argument-dependent lookup through std::type_identity<Folder>, so it has to be in the
// same namespace as Folder.
constexpr auto record_description(std::type_identity<Folder>) {
  using namespace zembra::records;
  return record<Folder>("Folder", field("id", &Folder::id));
}

enum class Status { Pending, Done, DeadLetter };
// The texts are matched exactly, case included, and their order here is the order in which an
// unknown variant error lists them.
constexpr auto enum_description(std::type_identity<Status>) {
  using namespace zembra::records;
  return enumeration<Status>("Status", variant(Status::Pending, "PENDING"), variant(Status::Done, "DONE"),
                             variant(Status::DeadLetter, "DEAD_LETTER"));
}

// Covers the field kinds in one record: text, signed and unsigned integers, both float widths, a
// flag, an optional, an enum and a list of records.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::uint8_t level = 0;
  double ratio = 0;
  float weight = 0;
  bool on = false;
  std::optional<std::string> note;
  Status status = Status::Pending;
  std::vector<Folder> folders;
  // Starts at 0 while its description supplies 7, so a test can tell the declared default from the
  // member initializer.
  std::uint32_t limit = 0;
  bool operator==(const Sample&) const = default;
};
constexpr auto record_description(std::type_identity<Sample>) {
  using namespace zembra::records;
  // This order sets the positions of the array form, the order of writing, and which missing field
  // an error names first. The two defaulted fields come last, so the array form may stop after
  // status.
  return record<Sample>("Sample", field("name", &Sample::name), field("count", &Sample::count),
                        field("level", &Sample::level), field("ratio", &Sample::ratio),
                        field("weight", &Sample::weight), field("on", &Sample::on), field("note", &Sample::note),
                        field("status", &Sample::status), defaulted("folders", &Sample::folders),
                        defaulted("limit", &Sample::limit, [] { return std::uint32_t{7}; }));
}

// A defaulted field in the middle: an array form that stops before it still needs the later fields.
struct Mixed {
  std::string a;
  std::string b;
  std::string c;
  bool operator==(const Mixed&) const = default;
};
constexpr auto record_description(std::type_identity<Mixed>) {
  using namespace zembra::records;
  return record<Mixed>("Mixed", field("a", &Mixed::a), defaulted("b", &Mixed::b), field("c", &Mixed::c));
}

// Tells a required free value, where null is a value, from an optional one, where null means
// absent.
struct Holder {
  nlohmann::json value;
  std::optional<nlohmann::json> extra;
};
constexpr auto record_description(std::type_identity<Holder>) {
  using namespace zembra::records;
  return record<Holder>("Holder", field("value", &Holder::value), field("extra", &Holder::extra));
}

}  // namespace rt

namespace {

using namespace zembra::records;
using rt::Folder;
using rt::Sample;

// Leaves out the two defaulted fields and gives ratio as the integer 1, which a floating-point
// field accepts.
const char* kFull =
    R"({"name":"n","count":-5,"level":255,"ratio":1,"weight":0.1,"on":true,"note":null,"status":"DONE"})";

// The record kFull must read as. limit is 7 from the declared default, folders is empty and note
// is absent.
Sample full_sample() {
  Sample s;
  s.name = "n";
  s.count = -5;
  s.level = 255;
  s.ratio = 1.0;
  s.weight = 0.1f;
  s.on = true;
  s.status = rt::Status::Done;
  s.limit = 7;
  return s;
}

// Yields "<ok>" for a success, so a case that should fail but does not is reported as a text
// mismatch.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

TEST(RecordRead, ObjectFormWithDefaultsAndOptionals) {
  auto r = from_json<Sample>(kFull);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, full_sample());
}

TEST(RecordRead, ArrayFormInDeclarationOrder) {
  // Eight elements end just before the defaulted folders and limit, which then take their defaults
  // as in the object form.
  auto r = from_json<Sample>(R"(["n",-5,255,1,0.1,true,null,"DONE"])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, full_sample());
  // All ten positions are filled, and the inner ["f"] shows that a nested record may use the array
  // form too.
  auto all = from_json<Sample>(R"(["n",-5,255,1,0.1,true,"x","DONE",[["f"]],9])");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->note, "x");
  EXPECT_EQ(all->folders, std::vector<Folder>{Folder{"f"}});
  EXPECT_EQ(all->limit, 9u);
}

TEST(RecordRead, UndeclaredKeysAreSkippedWhateverTheyHold) {
  std::string with_junk = kFull;
  // Goes in right after the opening brace. The "}" inside a string would end the skipping too
  // early if brackets were counted without regard to strings.
  with_junk.insert(1, R"("zz":{"a":[1,{"b":null}],"c":"}"},"yy":[[[]]],"xx":"\u00e9",)");
  auto r = from_json<Sample>(with_junk);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, full_sample());
}

TEST(RecordRead, OptionalNullAndAbsentAreTheSameAndBothWriteNull) {
  std::string absent = kFull;
  // The 12 characters are "note":null with its comma, so the rest stays valid JSON.
  absent.replace(absent.find(R"("note":null,)"), 12, "");
  auto a = from_json<Sample>(absent);
  auto b = from_json<Sample>(kFull);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(to_json(*a).find(R"("note":null)"), std::string::npos);
}

// An input with the complete message expected for it, position included.
struct TextCase {
  const char* input;
  const char* error;
};

// Every failure of the text reader, with its exact text and the position of the offending character.
TEST(RecordRead, TextFailuresWithPositions) {
  // Columns count bytes from 1 and name the last character read; empty input gives column 0. In
  // {"level":256} the value fills columns 10 to 12, so the error is at 12. A repeated key is
  // reported at its own closing quote, before its value. An eleventh array element is reported
  // where it starts, at column 41. The zz cases show that a skipped member still has to follow the
  // JSON grammar.
  const TextCase cases[] = {
      {R"({"name":"n"})", "missing field `count` at line 1 column 12"},
      // Two required fields missing: the first in declaration order is named.
      {R"({"level":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18"},
      {R"(["n",-5])", "invalid length 2, expected struct Sample with 10 elements at line 1 column 8"},
      {R"(["n",-5,255,1,0.1,true,null,"DONE",[],1,2])",
       "trailing characters at line 1 column 41"},
      {R"(["n",-5,255,1,0.1,true,null,"DONE",[],1,])", "trailing comma at line 1 column 41"},
      {"\"n\"", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"count":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 12"},
      {R"({"count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"level":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"level":3.0})", "invalid type: floating point `3.0`, expected u8 at line 1 column 12"},
      {R"({"level":"3"})", "invalid type: string \"3\", expected u8 at line 1 column 12"},
      {R"({"on":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
      {R"({"ratio":1e999})", "number out of range at line 1 column 14"},
      {R"({"status":"done"})",
       "unknown variant `done`, expected one of `PENDING`, `DONE`, `DEAD_LETTER` at line 1 column 16"},
      {R"({"folders":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"folders":[[]]})", "invalid length 0, expected struct Folder with 1 element at line 1 column 14"},
      {R"({"folders":[{"id":1}]})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"n)", "EOF while parsing a string at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"zz":[1,2)", "EOF while parsing a list at line 1 column 10"},
      {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":tru})", "expected ident at line 1 column 10"},
      {R"({"zz":01})", "invalid number at line 1 column 8"},
      {R"({"zz":-})", "invalid number at line 1 column 8"},
      {R"({"zz":1.})", "invalid number at line 1 column 9"},
      {R"({"zz":@})", "expected value at line 1 column 7"},
      {"{\"zz\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"zz":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"name":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xc3\x28\"}", "invalid unicode code point at line 1 column 10"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the input is printed to identify the
  // case.
  for (const auto& c : cases) EXPECT_EQ(err(from_json<Sample>(c.input)), c.error) << c.input;
}

TEST(RecordRead, OnlyWhitespaceMayFollow) {
  EXPECT_TRUE(from_json<Folder>("{\"id\":\"a\"} \r\n\t\n "));
  // The column starts again after each newline: two spaces precede the x on the third line, hence
  // column 3.
  EXPECT_EQ(err(from_json<Folder>("{\"id\":\"a\"} \n\n  x")), "trailing characters at line 3 column 3");
  EXPECT_EQ(err(from_json<Folder>("{\"id\":\"a\"}{}")), "trailing characters at line 1 column 11");
}

TEST(RecordRead, FolderFromEmptyArray) {
  // Array input is read as the array form, so an empty one lacks its first element rather than
  // being a wrong type.
  EXPECT_EQ(err(from_value<Folder>(nlohmann::json::array())),
            "invalid length 0, expected struct Folder with 1 element");
  EXPECT_EQ(err(from_json<Folder>("[]")), "invalid length 0, expected struct Folder with 1 element at line 1 column 2");
}

TEST(RecordRead, ArrayFormStoppingBeforeADefaultedFieldNamesTheNextPosition) {
  // The number is the index of the first required position left unfilled, not the count of
  // elements given. Here "a" fills index 0, b takes its default at index 1, and c at index 2 is
  // missing, hence 2.
  EXPECT_EQ(err(from_json<rt::Mixed>(R"(["a"])")), "invalid length 2, expected struct Mixed with 3 elements at line 1 column 5");
  auto full = from_json<rt::Mixed>(R"(["a","b","c"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (rt::Mixed{"a", "b", "c"}));
}

// The value reader: same rules, no positions, and a long array names "fewer elements in array".
TEST(RecordRead, ValueFailures) {
  struct Case {
    nlohmann::json input;
    const char* error;
  };
  // The parsed array has a known size, so twelve elements are reported as length 12, where the
  // text reader stops at the first surplus element. The note case shows that an optional names its
  // inner kind in the error.
  const Case cases[] = {
      {nlohmann::json::parse(R"({"name":"n"})"), "missing field `count`"},
      {nlohmann::json::parse(R"(["n",-5])"), "invalid length 2, expected struct Sample with 10 elements"},
      {nlohmann::json::parse(R"(["n",-5,255,1,0.1,true,null,"DONE",[],1,2,3])"),
       "invalid length 12, expected fewer elements in array"},
      {nlohmann::json::parse(R"({"name":true})"), "invalid type: boolean `true`, expected a string"},
      {nlohmann::json::parse(R"({"level":3.5})"), "invalid type: floating point `3.5`, expected u8"},
      {nlohmann::json::parse(R"({"level":-3})"), "invalid value: integer `-3`, expected u8"},
      {nlohmann::json::parse(R"({"note":[]})"), "invalid type: sequence, expected a string"},
      {nlohmann::json("x"), "invalid type: string \"x\", expected struct Sample"},
      {nlohmann::json(nullptr), "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(from_value<Sample>(c.input)), c.error) << c.input.dump();
  auto ok = from_value<Sample>(nlohmann::json::parse(kFull));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, full_sample());
}

// Primitive kinds alone, as command arguments are decoded.
TEST(KindRead, IntegerAndFloatLimits) {
  using J = nlohmann::json;
  EXPECT_EQ(*from_value<std::uint8_t>(J(255)), 255);
  EXPECT_EQ(err(from_value<std::uint8_t>(J(256))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err(from_value<std::uint16_t>(J(3.5))), "invalid type: floating point `3.5`, expected u16");
  EXPECT_EQ(err(from_value<std::uint16_t>(J(70000))), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(err(from_value<std::uint16_t>(J(-1))), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(*from_value<std::uint32_t>(J(4294967295u)), 4294967295u);
  // One above the u32 maximum is still an integer, so the error speaks of the value and not of the
  // type.
  EXPECT_EQ(err(from_value<std::uint32_t>(J(4294967296u))), "invalid value: integer `4294967296`, expected u32");
  // A whole-numbered float is not converted to an integer, even when nothing would be lost.
  EXPECT_EQ(err(from_value<std::int64_t>(J(1.0))), "invalid type: floating point `1.0`, expected i64");
  // The magnitude of this minimum does not fit a positive int64, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(*from_json<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*from_json<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // One above the u64 maximum fits no integer kind. The reader takes it as a floating-point
  // number, so the error is about the type, unlike the u32 case above.
  EXPECT_EQ(err(from_json<std::uint64_t>("18446744073709551616")),
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20");
  // An exponent makes the number floating point, even though 1e3 is whole.
  EXPECT_EQ(err(from_json<std::int64_t>("1e3")), "invalid type: floating point `1000.0`, expected i64 at line 1 column 3");
  EXPECT_EQ(*from_json<double>("1"), 1.0);
  EXPECT_EQ(*from_json<double>("-0.5e-2"), -0.005);
  // Too small a number becomes 0, whereas one too large, such as 1e999, is an error.
  EXPECT_EQ(*from_json<double>("1e-400"), 0.0);
  EXPECT_EQ(*from_json<float>("0.1"), 0.1f);
  // Straight to the nearest 32-bit float: this decimal lies just above a float midpoint that a
  // detour through a double would round down to.
  EXPECT_EQ(*from_json<float>("1.00000005960464477550"), std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(*from_value<float>(J(3)), 3.0f);
  // Kinds are not converted into one another: a number is no string, and the text "true" is no
  // boolean.
  EXPECT_EQ(err(from_value<std::string>(J(12))), "invalid type: integer `12`, expected a string");
  EXPECT_EQ(err(from_value<bool>(J("true"))), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(*from_value<std::optional<std::uint16_t>>(J(nullptr)), std::nullopt);
  EXPECT_EQ(err(from_value<std::optional<std::uint16_t>>(J(true))), "invalid type: boolean `true`, expected u16");
  EXPECT_EQ(err(from_value<std::vector<float>>(J::parse(R"([1,"2"])"))), "invalid type: string \"2\", expected f32");
}

TEST(KindRead, StringsDecodeEscapesAndSurrogatePairs) {
  auto s = from_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  EXPECT_EQ(*from_json<std::string>("\"\xe2\x82\xac\""), "\xe2\x82\xac");
  // A trailing surrogate without a leading one stands for no character. Column 7 is the last digit
  // of the escape.
  EXPECT_EQ(err(from_json<std::string>(R"("\udc00")")), "invalid unicode code point at line 1 column 7");
}

TEST(KindRead, NestingLimitAppliesToValuesButNotToSkippedMembers) {
  // Gives n opening brackets followed by n closing ones, which is a valid list nested n deep.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(from_json<nlohmann::json>(nested(127)));
  // The 128th opening bracket is the one refused, so the error column equals the depth.
  EXPECT_EQ(err(from_json<nlohmann::json>(nested(128))), "recursion limit exceeded at line 1 column 128");
  // The record's own object is one level.
  EXPECT_TRUE(from_json<rt::Holder>(R"({"value":)" + nested(126) + "}"));
  // The object is level 1 and the list brackets start at column 10. The 127th of them, at column
  // 136, would be level 128.
  EXPECT_EQ(err(from_json<rt::Holder>(R"({"value":)" + nested(127) + "}")),
            "recursion limit exceeded at line 1 column 136");
  // nlohmann-json parses this depth without complaint, so from_value() has to apply the limit
  // itself.
  EXPECT_EQ(err(from_value<nlohmann::json>(nlohmann::json::parse(nested(128)))), "recursion limit exceeded");
  // An undeclared member is skipped without a limit and without recursion: 64 MiB of nesting.
  const std::size_t half = 32u << 20;
  std::string junk = R"({"junk":)";
  junk.append(half, '[');
  junk.append(half, ']');
  junk += R"(,"value":1})";
  // A skipper that called itself for each bracket would exhaust the stack on these 33,554,432
  // levels.
  auto h = from_json<rt::Holder>(junk);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->value, 1);
  // Skipped junk must still be well-formed.
  std::string broken = R"({"junk":)" + std::string(1000, '[') + std::string(999, ']') + "}";
  // One list is still open when the brace arrives. After the 8 characters of the opening come 1999
  // brackets, so the brace is at column 2008.
  EXPECT_EQ(err(from_json<rt::Holder>(broken)), "expected `,` or `]` at line 1 column 2008");
}

// A repeated key inside a free value is no error and its last value stays, whereas a repeated
// declared field is refused.
TEST(KindRead, FreeValuesKeepLastOfRepeatedKeysAndOptionalNullIsAbsent) {
  auto h = from_json<rt::Holder>(R"({"value":{"b":1,"a":[true,null,-2,2.5,"s"],"b":2},"extra":null})");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->value["b"], 2);
  // An optional free value turns null into absent, so reading never yields a present optional that
  // holds null; writing gives null again.
  EXPECT_FALSE(h->extra);
  // The keys inside value come out sorted, a before b, while the fields of the record keep their
  // declared order.
  EXPECT_EQ(to_json(*h), R"({"value":{"a":[true,null,-2,2.5,"s"],"b":2},"extra":null})");
  // value could hold null, yet it is required, so leaving it out does not stand for null.
  EXPECT_EQ(err(from_json<rt::Holder>(R"({"extra":1})")), "missing field `value` at line 1 column 11");
}

TEST(RecordWrite, CompactDeclarationOrderAndFloatSpelling) {
  Sample s = full_sample();
  // The quote and the newline need escaping, so the round trip below covers escapes as well.
  s.note = "q\"\n";
  s.folders = {Folder{"x"}};
  EXPECT_EQ(to_json(s),
            R"({"name":"n","count":-5,"level":255,"ratio":1.0,"weight":0.1,"on":true,"note":"q\"\n",)"
            R"("status":"DONE","folders":[{"id":"x"}],"limit":7})");
  auto back = from_json<Sample>(to_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(RecordWrite, Numbers) {
  struct Case {
    double v;
    const char* text;
  };
  // Finite values take the shortest text that reads back to the same double, with .0 added to
  // whole ones so that they stay floating point. JSON has no spelling for NaN or infinity, so
  // these become null.
  const Case cases[] = {{0.1, "0.1"},        {1.0, "1.0"},       {-2.5, "-2.5"},         {1e20, "1e+20"},
                        {1.0 / 3, "0.3333333333333333"}, {5e-324, "5e-324"}, {NAN, "null"}, {INFINITY, "null"}};
  for (const auto& c : cases) EXPECT_EQ(to_json(c.v), c.text);
  EXPECT_EQ(to_json(0.1f), "0.1");  // 32-bit fields: the shortest text of the 32-bit value
  // Widening first shows the digits the 32-bit value really has; a float field must therefore be
  // written without passing through double.
  EXPECT_EQ(to_json(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(to_json(-NAN), "null");
  EXPECT_EQ(to_json(std::int64_t{-9}), "-9");
  EXPECT_EQ(to_json(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // Includes the smallest normal and the largest finite double, where a lost digit or a wrong
  // rounding would show.
  for (double v : {0.1, 1e-7, 123456.789, 2.2250738585072014e-308, 1.7976931348623157e308})
    EXPECT_EQ(*from_json<double>(to_json(v)), v);
}

TEST(RecordWrite, GenericObjectsInByteOrderLastValueWins) {
  nlohmann::json o = nlohmann::json::object();
  o["table"] = "t";
  o["pk"] = "p";
  o["cid"] = "c";
  // Assigning to an existing key replaces its value, so pk is written once, with p2.
  o["pk"] = "p2";
  o["Z"] = 1;
  o["\xc3\xa9"] = 2;
  // Upper-case Z sorts before the lower-case keys and the UTF-8 key after all ASCII ones, since
  // bytes are compared and not letters.
  EXPECT_EQ(to_json(o), "{\"Z\":1,\"cid\":\"c\",\"pk\":\"p2\",\"table\":\"t\",\"\xc3\xa9\":2}");
}

TEST(RecordWrite, StringsAndBytes) {
  EXPECT_EQ(to_json(std::string("a\x01\x1f\\\"\t\xc3\xa9/")), R"("a\u0001\u001f\\\"\t)"
                                                               "\xc3\xa9"
                                                               R"(/")");
  // Each byte gives two lower-case digits, so 0x0f keeps its leading zero. Reading takes either
  // case, as the next lines show.
  EXPECT_EQ(to_json(Bytes{{0x00, 0xab, 0x0f, 0xff}}), R"("00ab0fff")");
  EXPECT_EQ(to_json(Bytes{}), R"("")");
  EXPECT_EQ(from_json<Bytes>(R"("00AB0fff")")->data, (std::vector<std::uint8_t>{0x00, 0xab, 0x0f, 0xff}));
  // Three digits make no whole number of bytes, so the text is refused at its closing quote.
  EXPECT_EQ(err(from_json<Bytes>(R"("abc")")), "invalid value: string \"abc\", expected a hexadecimal string at line 1 column 5");
}

TEST(RecordWrite, IndentedForm) {
  // Two spaces per level and no newline after the last brace.
  EXPECT_EQ(to_json_indented(Folder{"x"}), "{\n  \"id\": \"x\"\n}");
  // An empty list stays on one line, without a line break between its brackets.
  EXPECT_EQ(to_json_indented(std::vector<Folder>{}), "[]");
  EXPECT_EQ(to_json_indented(std::vector<Folder>{{"a"}}), "[\n  {\n    \"id\": \"a\"\n  }\n]");
}

TEST(Enums, TextsBothWays) {
  EXPECT_EQ(enum_text(rt::Status::DeadLetter), "DEAD_LETTER");
  EXPECT_EQ(enum_from_text<rt::Status>("DONE"), rt::Status::Done);
  // An unknown text gives an empty optional here; the JSON readers turn the same situation into an
  // error.
  EXPECT_EQ(enum_from_text<rt::Status>("done"), std::nullopt);
  EXPECT_EQ(to_json(rt::Status::Pending), R"("PENDING")");
  // A value that is no string is a type error naming the enum, not an unknown variant.
  EXPECT_EQ(err(from_value<rt::Status>(nlohmann::json(3))), "invalid type: integer `3`, expected enum Status");
}

TEST(OrderedValue, KeepsDeclarationOrder) {
  auto v = to_ordered_value(full_sample());
  // A plain nlohmann::json object sorts its keys and would begin with count.
  EXPECT_EQ(v.begin().key(), "name");
  // Both sides are compared as text, so key order counts as well as values. It also requires
  // weight to be held as 0.1 and not as the widened 0.10000000149011612.
  EXPECT_EQ(v.dump(), nlohmann::ordered_json::parse(to_json(full_sample())).dump());
}

}  // namespace
