// The backend supervisor with real child processes: a stand-in sidecar script and the real service.
#include "app/backend_sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/credential_store.h"
#include "platform/http.h"
#include "support/program_env.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using zembra::test::read_file;
using zembra::test::ScopedEnv;
using zembra::test::TempDir;
using zembra::test::write_file;

namespace {

// The supervisor may report from another thread, so add and count take the lock. Tests read items
// directly only after run() has returned on their own thread.
struct StatusLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
  void add(std::string_view p, std::string_view d) {
    std::lock_guard lock(mu);
    // Builds owned strings from the views, so the log does not depend on the caller's buffers.
    items.emplace_back(p, d);
  }
  size_t count(const std::string& detail) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& [p, d] : items) n += d == detail;
    return n;
  }
};

// The interpreter line and the execute permission let the file be started directly as a program.
void make_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

void make_backend_zip(const fs::path& file) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const std::string index = "// stand-in entry\n";
  zip_file_add(z, "index.js", zip_source_buffer(z, index.data(), index.size(), 0), 0);
  zip_close(z);
}

// Gives each test its own folders, archive and credential store. It must outlive any supervisor
// made from its options, because the status callback holds a pointer to it.
struct Fixture {
  TempDir dir;
  StatusLog statuses;
  std::shared_ptr<zembra::platform::InMemoryCredentialStore> store = zembra::platform::make_in_memory_credential_store();
  Fixture() {
    // The store is installed for the whole process, so a secret made during run() lands in memory,
    // where the test can read it back.
    zembra::platform::set_credential_store(store);
    fs::create_directories(dir / "resources");
    make_backend_zip(dir / "resources" / "backend.zip");
  }
  zembra::main::BackendSidecarOptions options(const fs::path& sidecar) {
    zembra::main::BackendSidecarOptions o;
    o.app_data_dir = dir / "data";
    o.resources_dir = dir / "resources";
    o.sidecar = sidecar;
    o.boot_log = dir / "boot.log";
    // The real service test sends this same value in its x-zembra-local header.
    o.local_secret = std::string(64, 'e');
    o.chat_model = [] { return std::string("tiny-model"); };
    o.status = [this](std::string_view p, std::string_view d) { statuses.add(p, d); };
    // Ten starts in a row would take long with a pause of normal length.
    o.restart_pause = std::chrono::milliseconds(1);
    return o;
  }
};

}  // namespace

TEST(BackendSidecar, ASidecarThatExitsAtOnceIsStartedTenTimes) {
  Fixture f;
  // Echoing $1 puts the first argument into the backend log, where the last check finds it to be
  // the data folder.
  make_script(f.dir / "sidecar", "echo \"started $1\"; exit 1");
  zembra::main::BackendSidecar(f.options(f.dir / "sidecar")).run();

  const std::string boot = read_file(f.dir / "boot.log");
  for (int i = 1; i <= 10; ++i)
    EXPECT_NE(boot.find("[Backend] sidecar spawned (attempt " + std::to_string(i) + ")\n"), std::string::npos) << i;
  EXPECT_EQ(boot.find("(attempt 11)"), std::string::npos);
  EXPECT_NE(boot.find("[Backend] giving up after 10 restarts\n"), std::string::npos);
  // Ten starts have nine gaps between them, hence nine restart notices against ten start notices.
  // After the tenth exit comes the "failed" status instead.
  EXPECT_EQ(f.statuses.count("Restarting backend\u2026"), 9u);
  EXPECT_EQ(f.statuses.count("Starting services\u2026"), 10u);
  ASSERT_FALSE(f.statuses.items.empty());
  EXPECT_EQ(f.statuses.items.back(), (std::pair<std::string, std::string>{"failed", "The backend keeps stopping."}));
  const std::string backend_log = read_file(f.dir / "data" / "logs" / "backend.log");
  EXPECT_TRUE(backend_log.ends_with("[backend terminated] code=Some(1) signal=None\n")) << backend_log;
  EXPECT_NE(backend_log.find("started " + (f.dir / "data" / "backend-data").string()), std::string::npos);
}

TEST(BackendSidecar, GivesTheServiceItsEnvironmentInOrder) {
  Fixture f;
  // The script prints its environment to standard output, which ends up in the backend log, so the
  // log shows what the child really received.
  make_script(f.dir / "sidecar", "env; exit 0");
  auto o = f.options(f.dir / "sidecar");
  // One start is enough. With more, the script would be run again after its exit and the log would
  // repeat.
  o.max_starts = 1;
  o.extra_env = {{"ZEMBRA_UI_ORIGIN", "http://127.0.0.1:1234"}};
  zembra::main::BackendSidecar(o).run();
  const std::string log = read_file(f.dir / "data" / "logs" / "backend.log");
  const fs::path data = f.dir / "data" / "backend-data";
  // The line break is part of the search text, so a value that merely begins with the expected one
  // does not match.
  for (const std::string& want :
       {std::string("NODE_ENV=production"), "ZEMBRA_BACKEND_DATA_DIR=" + data.string(),
        "ZEMBRA_APP_DATA_DIR=" + (f.dir / "data").string(),
        std::string("ZEMBRA_LOCAL_SECRET=") + std::string(64, 'e'), std::string("ZEMBRA_CHAT_MODEL=tiny-model"),
        std::string("ZEMBRA_UI_ORIGIN=http://127.0.0.1:1234")})
    EXPECT_NE(log.find(want + "\n"), std::string::npos) << want;
  // The rest of the folder name comes from the archive's digest, so only the fixed part is
  // compared.
  EXPECT_NE(log.find("MIGRATIONS_DIR=" + data.string() + "/app-backend-"), std::string::npos);
  EXPECT_EQ(log.find("GOOGLE_"), std::string::npos);
  // The secret does not exist beforehand. run() creates and stores it, and the child must get
  // exactly the stored value.
  auto jwt = f.store->get("zembra-ai", "backend-jwt-secret");
  ASSERT_TRUE(jwt.has_value());
  EXPECT_NE(log.find("JWT_SECRET=" + *jwt + "\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("[backend terminated] code=Some(0) signal=None\n"));
}

TEST(BackendSidecar, PreparationFailuresEndWithTheirStatus) {
  {
    Fixture f;
    zembra::main::BackendSidecar(f.options(f.dir / "no-such-sidecar")).run();
    EXPECT_EQ(f.statuses.items.back().second, "Backend runtime is missing.");
  }
  {
    Fixture f;
    // The sidecar script exists here, so the run gets past that check and fails at the unpacking
    // step.
    fs::remove(f.dir / "resources" / "backend.zip");
    make_script(f.dir / "sidecar", "exit 0");
    zembra::main::BackendSidecar(f.options(f.dir / "sidecar")).run();
    EXPECT_EQ(f.statuses.items.back(), (std::pair<std::string, std::string>{"failed", "Could not unpack the backend."}));
    EXPECT_NE(read_file(f.dir / "boot.log").find("(exists: false)"), std::string::npos);
  }
}

// Erasing all data wipes the data folder as soon as stop() returns: by then the supervisor has written
// its last line and removed its PID file, and writes nothing more there.
TEST(BackendSidecar, StopReturnsOnceTheSupervisorIsDoneWithItsFiles) {
  Fixture f;
  // exec makes sleep take the shell's place under the same PID. Otherwise stopping the shell could
  // leave a sleep process behind.
  make_script(f.dir / "sidecar", "exec sleep 30");
  const fs::path pid_file = f.dir / "data" / "backend-data" / zembra::main::kBackendPidFile;
  // The ordering under test is a race between two threads, so several rounds give a wrong order
  // more chances to show.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    zembra::main::BackendSidecar sidecar(f.options(f.dir / "sidecar"));
    // run() blocks while the child lives, so it needs a thread of its own.
    std::thread boot([&] { sidecar.run(); });
    // Waits at most 1000 × 10 ms, about ten seconds, for the PID file, which shows that the child
    // has been started.
    for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file));
    sidecar.stop();
    // These checks come before join() on purpose. After join() the supervisor would be finished
    // anyway, and nothing would show that stop() itself had waited.
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_TRUE(read_file(f.dir / "boot.log").ends_with("[Backend] sidecar exited\n"));
    boot.join();
  }
  // A stop before the supervisor begins: it touches nothing.
  fs::remove_all(f.dir / "data");
  fs::remove(f.dir / "boot.log");
  zembra::main::BackendSidecar early(f.options(f.dir / "sidecar"));
  // The stop request is remembered: a run() that comes later returns without creating the data
  // folder or the boot log.
  early.stop();
  early.run();
  EXPECT_FALSE(fs::exists(f.dir / "data"));
  EXPECT_FALSE(fs::exists(f.dir / "boot.log"));
}

TEST(JwtSecret, EntryThenLegacyFileThenNewSecret) {
  TempDir dir;
  auto store = zembra::platform::make_in_memory_credential_store();
  zembra::platform::set_credential_store(store);
  const std::string legacy40(40, 'x');

  // A legacy file with 40 characters and a line break moves into the entry.
  write_file(dir / ".jwt_secret", legacy40 + "\n");
  // The line break is removed and the remaining 40 characters are long enough. The second call
  // below finds the value in the entry, since the file is gone by then.
  EXPECT_EQ(zembra::main::load_or_create_jwt_secret(dir.path()), legacy40);
  EXPECT_FALSE(fs::exists(dir / ".jwt_secret"));
  EXPECT_EQ(*store->get("zembra-ai", "backend-jwt-secret"), legacy40);
  EXPECT_EQ(zembra::main::load_or_create_jwt_secret(dir.path()), legacy40);

  // Too short everywhere: a new 96-character secret is made and stored; no file is written.
  ASSERT_TRUE(store->set("zembra-ai", "backend-jwt-secret", "short"));
  // An empty legacy file cannot supply a secret either, so neither source is usable. It is left in
  // place, still empty, as the last check shows.
  write_file(dir / ".jwt_secret", "");
  const std::string fresh = zembra::main::load_or_create_jwt_secret(dir.path());
  EXPECT_EQ(fresh.size(), 96u);
  // npos means that no character falls outside the lowercase hex digits; 96 of them carry 384
  // bits.
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*store->get("zembra-ai", "backend-jwt-secret"), fresh);
  EXPECT_EQ(read_file(dir / ".jwt_secret"), "");
}

TEST(BackendSidecar, StaleProcessIsStoppedOnlyWhenItIsOurs) {
  TempDir dir;
  const fs::path data = dir / "backend-data";
  fs::create_directories(data);
  namespace proc = zembra::platform::process;
  // Its PID is in the file, but its command line does not mention the data folder. This stands for
  // a number the system has since given to another process.
  auto foreign = proc::Child::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(proc::write_pid_file(data / "zembra-backend.pid", (*foreign)->pid()));
  EXPECT_FALSE(zembra::main::stop_stale_backend(data / "zembra-backend.pid", data));
  EXPECT_TRUE((*foreign)->running());
  (*foreign)->stop(std::chrono::milliseconds(100));

  // Python puts extra arguments after the -c script into sys.argv and ignores them. The path
  // therefore just makes the command line look like a service started from this data folder.
  auto ours = proc::Child::spawn(
      {.program = "/usr/bin/python3",
       .args = {"-c", "import time; time.sleep(30)", (data / "app-backend-0123456789abcdef" / "index.js").string()}});
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(proc::write_pid_file(data / "zembra-backend.pid", (*ours)->pid()));
  // A stale service has long been running: wait until the child has become the interpreter.
  const fs::path cmdline = "/proc/" + std::to_string((*ours)->pid()) + "/cmdline";
  // Gives up after 200 × 10 ms, about two seconds. Until the new program has replaced the forked
  // child, /proc can still show the parent's command line.
  for (int i = 0; i < 200 && read_file(cmdline).find("app-backend-") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(zembra::main::stop_stale_backend(data / "zembra-backend.pid", data));
  EXPECT_TRUE((*ours)->wait_for(std::chrono::seconds(5)).has_value());
}

// A service whose PID file is gone (an earlier wipe took it) is found by the port it holds, and stopped only
// when it is ours.
TEST(BackendSidecar, StaleServiceWithoutItsPidFileIsFoundByItsPort) {
  TempDir dir;
  const fs::path data = dir / "backend-data";
  fs::create_directories(data);
  namespace proc = zembra::platform::process;
  struct Listener {
    std::unique_ptr<proc::Child> child;
    // Shared ownership keeps the flag alive for the output callback, even when the Listener itself
    // is moved or destroyed.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  };
  auto listen_on = [](int port, const std::string& label) {
    Listener l;
    proc::Callbacks cb;
    cb.on_stdout_line = [ready = l.ready](std::string_view) { *ready = true; };
    auto c = proc::Child::spawn(
        {.program = "/usr/bin/python3",
         .args = {"-c",
                  "import socket, sys, time\n"
                  "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                  "print('listening', flush=True); time.sleep(30)",
                  std::to_string(port), label}},
        std::move(cb));
    // ASSERT_ cannot be used in a function that returns a value. A failed spawn leaves child null,
    // and the caller checks for that.
    EXPECT_TRUE(c.has_value());
    if (c) l.child = std::move(*c);
    return l;
  };
  // The script prints its line only after listen(), so the flag means that the port is really
  // held.
  auto listening = [](const Listener& l) {
    return zembra::test::eventually([&] { return l.ready->load(); }, std::chrono::seconds(5));
  };
  const auto ports = zembra::test::free_loopback_ports(2);
  // The path has the same kind of folder name but lies under another parent, so the prefix alone
  // must not make the process ours.
  auto foreign = listen_on(ports[0], (dir / "elsewhere" / "app-backend-0123" / "index.js").string());
  auto ours = listen_on(ports[1], (data / "app-backend-0123456789abcdef" / "index.js").string());
  ASSERT_TRUE(foreign.child && ours.child);
  ASSERT_TRUE(listening(foreign) && listening(ours));
  // The result is the number of processes stopped: 0 for the foreign holder of the port, 1 for our
  // own.
  EXPECT_EQ(zembra::main::stop_stale_backends(data, ports[0]), 0);
  EXPECT_TRUE(foreign.child->running());
  EXPECT_EQ(zembra::main::stop_stale_backends(data, ports[1]), 1);
  EXPECT_TRUE(ours.child->wait_for(std::chrono::seconds(5)).has_value());
  foreign.child->stop(std::chrono::milliseconds(100));
}

TEST(BackendSidecar, RealServiceAnswersWithTheLocalSecret) {
  if (::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "Node.js is not installed";
  Fixture f;
  fs::copy_file(zembra::test::build_dir() / "resources" / "backend.zip", f.dir / "resources" / "backend.zip",
                fs::copy_options::overwrite_existing);
  const int free_port = zembra::test::free_loopback_ports(1).front();
  // Set before the supervisor starts, so that the service and the request below use the same port.
  ScopedEnv port("ZEMBRA_BACKEND_PORT", std::to_string(free_port));
  zembra::main::BackendSidecar sidecar(f.options(zembra::test::build_dir() / "bin" / "zembra-backend"));
  std::thread t([&] { sidecar.run(); });
  zembra::platform::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(free_port) + "/status";
  req.headers = {{"x-zembra-local", std::string(64, 'e')}};
  req.timeout = std::chrono::seconds(2);
  long status = 0;
  // Connections fail while the service is still starting. A failed request leaves status
  // unchanged, and the loop tries again up to 100 times.
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (auto r = zembra::platform::http::send(req)) status = r->status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  // The same request without the header must give 401, which shows that the 200 above depended on
  // the secret.
  req.headers.clear();
  auto refused = zembra::platform::http::send(req);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  sidecar.stop();
  t.join();
  // A requested stop must not be taken for a crash that calls for a restart.
  EXPECT_EQ(f.statuses.count("Restarting backend\u2026"), 0u);
}
