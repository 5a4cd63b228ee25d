// Argument decoding through the real command table: every command is bound to a body that echoes what
// it received, so a case shows exactly what a body would get, or which failure the UI would see.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "dispatch_harness.h"

namespace zembra::main {
namespace {

struct FakeDb {};
struct FakeAppState {};
struct FakePeerSync {};
struct FakeP2p {};
struct FakeSpell {};
struct FakePullLock {};
struct FakeSetupStatus {};

void bind_fake_state_types(Dispatcher& d) {
  d.bind_state<FakeDb>("DbPool");
  d.bind_state<FakeAppState>("AppState");
  d.bind_state<FakePeerSync>("PeerSyncState");
  d.bind_state<FakeP2p>("P2pServerState");
  d.bind_state<FakeSpell>("SpellCorrector");
  d.bind_state<FakePullLock>("ModelPullLock");
  d.bind_state<FakeSetupStatus>("SetupStatus");
}

// Stand-in readers for the record and choice arguments: they accept objects and arrays (BackupTarget:
// its three forms) and hand the value on, so the plumbing of readers is what is tested here.
Result<nlohmann::json> any_record(const nlohmann::json& v) {
  if (!v.is_object() && !v.is_array()) return fail("invalid type: not a record");
  return v;
}
Result<nlohmann::json> backup_target(const nlohmann::json& v) {
  if (v == "Local" || v == "GDrive") return v;
  if (v.is_object() && v.size() == 1 && v.contains("Network") && v["Network"].is_string()) return v;
  return fail("unknown variant, expected `Local`, `GDrive` or `Network`");
}

// The echo body: each parameter under its key, in declaration order (absent optionals as null).
Result<Reply> echo(const Command& c, const Args& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Param& p : c.params) {
    std::string key(p.key);
    switch (p.kind) {
      case Kind::App: out[key] = "<app>"; break;
      case Kind::State: out[key] = "<" + std::string(p.type) + ">"; break;
      case Kind::Text: out[key] = a.text(p.key); break;
      case Kind::Bool: out[key] = a.flag(p.key); break;
      case Kind::Int:
      case Kind::Port: out[key] = a.integer(p.key); break;
      case Kind::Floats: out[key] = a.floats(p.key); break;
      case Kind::OptText: out[key] = a.opt_text(p.key) ? nlohmann::ordered_json(*a.opt_text(p.key)) : nullptr; break;
      case Kind::OptInt:
      case Kind::OptU32:
        out[key] = a.opt_integer(p.key) ? nlohmann::ordered_json(*a.opt_integer(p.key)) : nullptr;
        break;
      case Kind::OptNumber: out[key] = a.opt_number(p.key) ? nlohmann::ordered_json(*a.opt_number(p.key)) : nullptr; break;
      case Kind::OptBool: out[key] = a.opt_flag(p.key) ? nlohmann::ordered_json(*a.opt_flag(p.key)) : nullptr; break;
      case Kind::OptJson:
        out[key] = a.opt_json(p.key) ? nlohmann::ordered_json::parse(a.opt_json(p.key)->dump()) : nullptr;
        break;
      case Kind::Record:
      case Kind::Records: out[key] = nlohmann::ordered_json::parse(a.record<nlohmann::json>(p.key).dump()); break;
    }
  }
  return out;
}

class ArgumentDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatcher& d = h.d();
    bind_fake_state_types(d);
    for (const char* type : {"EscrowPayload", "CreateConnectorParams", "RemoteDocument"})
      d.bind_reader<nlohmann::json>(type, any_record);
    d.bind_reader<nlohmann::json>("BackupTarget", backup_target);
    for (const Command& c : command_table())
      d.bind(c.name, [&c](const Args& a, Context&) { return echo(c, a); });
  }
  void manage_all_states() {
    h.state.manage(std::make_shared<FakeDb>());
    h.state.manage(std::make_shared<FakeAppState>());
    h.state.manage(std::make_shared<FakePeerSync>());
    h.state.manage(std::make_shared<FakeP2p>());
    h.state.manage(std::make_shared<FakeSpell>());
    h.state.manage(std::make_shared<FakePullLock>());
    h.state.manage(std::make_shared<FakeSetupStatus>());
  }
  test::DispatchHarness h;
};

struct Case {
  const char* command;
  const char* payload;
  const char* reply;  // success JSON text, or "ERR:" and the failure text
};

TEST_F(ArgumentDecoding, DecodesEachKindAndRefusesWhatItsTypeRefuses) {
  manage_all_states();
  const Case cases[] = {
      // text; the payload must be an object; unknown keys change nothing
      {"greet", R"({"name":"Ada"})", R"({"name":"Ada"})"},
      {"greet", R"({"name":"Ada","extra":{"deep":[1,{"x":null}]},"Name":1})", R"({"name":"Ada"})"},
      {"greet", R"({})", "ERR:invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", R"(["Ada"])", "ERR:invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", R"("Ada")", "ERR:invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", R"({"name":5})", "ERR:invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"greet", R"({"name":true})",
       "ERR:invalid args `name` for command `greet`: invalid type: boolean `true`, expected a string"},
      {"greet", R"({"name":null})", "ERR:invalid args `name` for command `greet`: invalid type: null, expected a string"},
      // boolean: no conversion from numbers or text
      {"get_session_token", R"({"isRefresh":false})", R"({"isRefresh":false})"},
      {"get_session_token", R"({"isRefresh":1})",
       "ERR:invalid args `isRefresh` for command `get_session_token`: invalid type: integer `1`, expected a boolean"},
      // only the first failing parameter, in declaration order, is reported
      {"store_session_token", R"({})",
       "ERR:invalid args `token` for command `store_session_token`: command store_session_token missing required key token"},
      {"store_session_token", R"({"isRefresh":"yes"})",
       "ERR:invalid args `token` for command `store_session_token`: command store_session_token missing required key token"},
      {"store_session_token", R"({"token":"t"})",
       "ERR:invalid args `isRefresh` for command `store_session_token`: command store_session_token missing required key "
       "isRefresh"},
      {"submit_query", R"({"text":5,"sessionId":6,"stream":"x"})",
       "ERR:invalid args `text` for command `submit_query`: invalid type: integer `5`, expected a string"},
      // integer 0 to 65535
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":80})", R"({"app":"<app>","ip":"10.0.0.2","port":80})"},
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":65535})", R"({"app":"<app>","ip":"10.0.0.2","port":65535})"},
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":70000})",
       "ERR:invalid args `port` for command `connect_direct_ip`: invalid value: integer `70000`, expected u16"},
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":-1})",
       "ERR:invalid args `port` for command `connect_direct_ip`: invalid value: integer `-1`, expected u16"},
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":80.5})",
       "ERR:invalid args `port` for command `connect_direct_ip`: invalid type: floating point `80.5`, expected u16"},
      // integer (signed 64-bit) and array of numbers (32-bit floats)
      {"pq_search", R"({"query":[1,2.5,-3],"topK":3})", R"({"state":"<DbPool>","query":[1.0,2.5,-3.0],"topK":3})"},
      {"pq_search", R"({"query":[],"topK":-9223372036854775808})",
       R"({"state":"<DbPool>","query":[],"topK":-9223372036854775808})"},
      {"pq_search", R"({"query":[1],"topK":9223372036854775808})",
       "ERR:invalid args `topK` for command `pq_search`: invalid value: integer `9223372036854775808`, expected i64"},
      {"pq_search", R"({"query":[1],"topK":3.5})",
       "ERR:invalid args `topK` for command `pq_search`: invalid type: floating point `3.5`, expected i64"},
      {"pq_search", R"({"query":[1,"2"],"topK":3})",
       "ERR:invalid args `query` for command `pq_search`: invalid type: string \"2\", expected f32"},
      {"pq_search", R"({"query":"1,2","topK":3})",
       "ERR:invalid args `query` for command `pq_search`: invalid type: string \"1,2\", expected a sequence"},
      // optionals: missing and null are the same absent value
      {"submit_query", R"({"text":"hi","sessionId":"s1"})",
       R"({"app":"<app>","state":"<AppState>","db":"<DbPool>","spell":"<SpellCorrector>","text":"hi","sessionId":"s1","sessionType":null,"stream":null,"imageData":null})"},
      {"submit_query", R"({"text":"hi","sessionId":"s1","sessionType":null,"stream":null,"imageData":null})",
       R"({"app":"<app>","state":"<AppState>","db":"<DbPool>","spell":"<SpellCorrector>","text":"hi","sessionId":"s1","sessionType":null,"stream":null,"imageData":null})"},
      {"submit_query", R"({"text":"hi","sessionId":"s1","stream":"yes"})",
       "ERR:invalid args `stream` for command `submit_query`: invalid type: string \"yes\", expected a boolean"},
      {"agent_continue", R"({"taskId":"t","extraSteps":2})", R"({"app":"<app>","db":"<DbPool>","taskId":"t","extraSteps":2})"},
      {"agent_continue", R"({"taskId":"t","extraSteps":2.5})",
       "ERR:invalid args `extraSteps` for command `agent_continue`: invalid type: floating point `2.5`, expected i64"},
      {"task_create", R"({"taskType":"research"})",
       R"({"state":"<DbPool>","taskType":"research","payload":null,"priority":null,"maxSteps":null})"},
      // optional integer 0 to 2^32-1
      {"vault_get_history", R"({})", R"({"page":null})"},
      {"vault_get_history", R"([7])", R"({"page":null})"},  // not an object: no members, all absent
      {"vault_get_history", R"({"page":4294967295})", R"({"page":4294967295})"},
      {"vault_get_history", R"({"page":4294967296})",
       "ERR:invalid args `page` for command `vault_get_history`: invalid value: integer `4294967296`, expected u32"},
      {"vault_get_history", R"({"page":-1})",
       "ERR:invalid args `page` for command `vault_get_history`: invalid value: integer `-1`, expected u32"},
      // optional number: integers are read as floats
      {"overlay_create", R"({"name":"n","systemPrompt":"p","temperature":1})",
       R"({"db":"<DbPool>","state":"<AppState>","id":null,"name":"n","systemPrompt":"p","temperature":1.0,"allowedTools":null,"ragWeightBias":null})"},
      {"overlay_create", R"({"name":"n","systemPrompt":"p","temperature":"hot"})",
       "ERR:invalid args `temperature` for command `overlay_create`: invalid type: string \"hot\", expected f64"},
      // optional any JSON value: taken unchanged, null is absent
      {"cloud_request", R"({"method":"GET","path":"/x","body":{"b":[1,"2"],"a":false}})",
       R"({"method":"GET","path":"/x","body":{"a":false,"b":[1,"2"]}})"},
      {"cloud_request", R"({"method":"GET","path":"/x","body":null})", R"({"method":"GET","path":"/x","body":null})"},
      // records and choices go through the reader bound for their type
      {"perform_restore", R"({"target":"Local"})", R"({"app":"<app>","target":"Local"})"},
      {"perform_restore", R"({"target":{"Network":"/mnt/share"}})", R"({"app":"<app>","target":{"Network":"/mnt/share"}})"},
      {"perform_automated_backup", R"({"target":"Network"})",
       "ERR:invalid args `target` for command `perform_automated_backup`: unknown variant, expected `Local`, `GDrive` or "
       "`Network`"},
      {"perform_restore", R"({})",
       "ERR:invalid args `target` for command `perform_restore`: command perform_restore missing required key target"},
      {"vault_sync_receive", R"({"remoteDocs":[]})",
       R"({"app":"<app>","db":"<DbPool>","state":"<AppState>","remoteDocs":[]})"},
      {"decrypt_from_escrow", R"({"payload":"x","identityPassword":"p"})",
       "ERR:invalid args `payload` for command `decrypt_from_escrow`: invalid type: not a record"},
      // commands without JSON parameters ignore their payload, object or not
      {"list_tools", R"({"anything":[1,2,3]})", R"({})"},
      {"list_tools", R"(42)", R"({})"},
      {"get_node_id", R"(null)", R"({"state":"<PeerSyncState>"})"},
      {"reset_node", R"({"appHandle":5})", R"({"appHandle":"<app>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(h.call(c.command, c.payload), c.reply);
  }
}

TEST_F(ArgumentDecoding, UnmanagedStateFailsBeforeAnyLaterArgument) {
  // DbPool and AppState are declared but nothing is registered: the state parameter fails, in its place
  // in the order, and the bad JSON argument after it is never examined.
  const Case cases[] = {
      {"pq_search", R"({"query":"bad"})",
       "ERR:state not managed for field `state` on command `pq_search`. You must call `.manage()` before using this "
       "command"},
      {"identity_unlock", R"({"pin":5})",
       "ERR:state not managed for field `state` on command `identity_unlock`. You must call `.manage()` before using "
       "this command"},
      {"config_get", R"({})",
       "ERR:state not managed for field `db` on command `config_get`. You must call `.manage()` before using this "
       "command"},
      {"get_setup_status", R"({})",
       "ERR:state not managed for field `state` on command `get_setup_status`. You must call `.manage()` before using "
       "this command"},
      // a state parameter in the middle of the list: reported before the JSON argument after it
      {"download_bootstrap_model", R"({"model":1})",
       "ERR:state not managed for field `pullLock` on command `download_bootstrap_model`. You must call `.manage()` "
       "before using this command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(h.call(c.command, c.payload), c.reply);
  }
  // With the pool registered, the next parameter is examined.
  h.state.manage(std::make_shared<FakeDb>());
  EXPECT_EQ(h.call("pq_search", R"({"query":"bad"})"),
            "ERR:invalid args `query` for command `pq_search`: invalid type: string \"bad\", expected a sequence");
}

TEST_F(ArgumentDecoding, BytesPayloadRefusedByJsonParametersOnly) {
  manage_all_states();
  main::RawBytes bytes{{1, 2, 3}};
  EXPECT_EQ(h.call("greet", bytes),
            "ERR:invalid args `name` for command `greet`: command greet expected a value for key name but the IPC "
            "call used a bytes payload");
  // Optional parameters refuse it too; state and handle parameters come first and pass.
  EXPECT_EQ(h.call("vault_get_history", bytes),
            "ERR:invalid args `page` for command `vault_get_history`: command vault_get_history expected a value for "
            "key page but the IPC call used a bytes payload");
  EXPECT_EQ(h.call("get_org_id", bytes), R"({"db":"<DbPool>"})");
  EXPECT_EQ(h.call("list_tools", bytes), R"({})");
}

}  // namespace
}  // namespace zembra::main
