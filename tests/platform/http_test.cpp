/*
 * Exercises the HTTP client against a local stub server. A test registers replies by method and
 * path, sends a request to the server's own URL, then checks the reply or the kind of error, and
 * often what the server recorded. Refused input, failed connections, time-outs, cancellation and
 * oversized bodies come back as an error in the result, while a status such as 404 or 503 is still
 * a successful result. The last two tests use the client to check the stub server itself,
 * including how it behaves when destroyed in the middle of a reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/http.h"
#include "support/stub_server.h"

namespace http = zembra::platform::http;
using zembra::test::StubReply;
using zembra::test::StubServer;
using namespace std::chrono_literals;

TEST(HttpClient, SendsRequestAndReadsReply) {
  StubServer s;
  s.on("POST", "/api/echo", {.status = 201, .body = R"({"ok":true})", .headers = {{"X-Reply", "yes"}}});
  http::Request req{.method = "POST",
                    .url = s.url() + "/api/echo?x=1",
                    .headers = {{"Content-Type", "application/json"}, {"x-zembra-local", "abc"}},
                    .body = R"({"a":1})",
                    .timeout = 5s};
  auto res = http::send(req);
  // The result has to be tested before it is dereferenced; on failure it holds an error instead of
  // a response.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->header("x-reply"), "yes");
  // The stubbed reply names no content type, so this value is the stub's default. Header lookup
  // ignores case on both sides of the exchange.
  EXPECT_EQ(res->header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(res->header("missing"));
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The stub matches the route on the path alone: "/api/echo?x=1" reached the "/api/echo" entry,
  // and "x=1" is kept apart as the query.
  EXPECT_EQ(seen[0].path, "/api/echo");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("X-Zembra-Local"), "abc");
  // An Expect header would ask the server for an interim reply before the body is sent, so the
  // client must not add one unasked.
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpClient, MethodsAndEmptyBodies) {
  StubServer s;
  // Each reply body is the method's own name, so a request sent with the wrong method shows up as
  // a wrong body or a 404. POST comes last so that it is entry 4 of the recorded requests below.
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE", "POST"}) s.on(m, "/m", {.body = m});
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE", "POST"}) {
    auto res = http::send({.method = m, .url = s.url() + "/m", .timeout = 5s});
    ASSERT_TRUE(res) << m << ": " << res.error().message;
    EXPECT_EQ(res->body, m);
  }
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].header("Content-Length"), "0");  // an empty POST still says so
  EXPECT_FALSE(seen[4].header("Content-Type"));      // nothing invented
}

TEST(HttpClient, ErrorStatusesAreRepliesWithReasonPhrases) {
  StubServer s;
  s.on("GET", "/busy", {.status = 503, .body = "slots busy"});
  auto res = http::send({.url = s.url() + "/busy", .timeout = 5s});
  // A 503 that arrives is a reply, not an error; only ok() tells it apart from a success.
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(http::status_text(res->status), "503 Service Unavailable");
  EXPECT_EQ(res->body, "slots busy");
  // No route is registered for this path, so the stub answers 404 by itself.
  auto missing = http::send({.url = s.url() + "/nowhere", .timeout = 5s});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  // A code without a known phrase still gives printable text, with the number kept in front.
  EXPECT_EQ(http::status_text(999), "999 <unknown status code>");
}

// A body is kept up to the request's cap: exactly the cap arrives whole, one byte more ends the exchange.
TEST(HttpClient, ABodyOverTheCapIsRefusedNotKept) {
  StubServer s;
  s.on("GET", "/exact", {.body = std::string(1000, 'a')});
  s.on("GET", "/over", {.body = std::string(1001, 'a')});
  // 8 << 20 is 8,388,608 bytes. The refusal must read the same whether the body passes the cap by
  // one byte or by megabytes.
  s.on("GET", "/huge", {.body = std::string(8 << 20, 'a')});
  auto exact = http::send({.url = s.url() + "/exact", .timeout = 5s, .max_body_bytes = 1000});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1000u);
  for (const char* path : {"/over", "/huge"}) {
    auto over = http::send({.url = s.url() + path, .timeout = 5s, .max_body_bytes = 1000});
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().message, "response too large: more than 1000 bytes") << path;
  }
  // The same 1001 bytes that were refused above arrive whole once the request sets no cap.
  auto uncapped = http::send({.url = s.url() + "/over", .timeout = 5s});
  ASSERT_TRUE(uncapped);
  EXPECT_EQ(uncapped->body.size(), 1001u);
}

TEST(HttpClient, RefusesOtherSchemesAndBadInput) {
  struct Case {
    http::Request req;
    const char* expect;
  };
  // The first two cases pin the whole text up to the scheme name, the others only the prefix. A
  // header value with CR LF would start a second header line, and a method with a space would
  // change the request line, so both have to be refused as input.
  const Case cases[] = {
      {{.url = "file:///etc/passwd"}, "invalid request: unsupported URL scheme \"file\""},
      {{.url = "ftp://127.0.0.1/x"}, "invalid request: unsupported URL scheme \"ftp\""},
      {{.url = "not a url"}, "invalid request"},
      {{.url = "http://127.0.0.1/", .headers = {{"X-A", "b\r\nInjected: 1"}}}, "invalid request"},
      {{.method = "GET /x", .url = "http://127.0.0.1/"}, "invalid request"},
  };
  for (const auto& c : cases) {
    auto res = http::send(c.req);
    ASSERT_FALSE(res) << c.req.url;
    EXPECT_TRUE(res.error().message.starts_with(c.expect)) << res.error().message;
  }
}

TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  // Declared outside the block so that the number outlives the server that held it.
  int port;
  {
    StubServer s;
    port = s.port();
  }  // closed again: nothing listens there now
  auto res = http::send({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeout = 5s});
  ASSERT_FALSE(res);
  EXPECT_TRUE(http::is_connect_error(res.error())) << res.error().message;
  // The error kinds are distinct: a refused connection must not also count as a time-out, even
  // though the request sets one.
  EXPECT_FALSE(http::is_timeout(res.error()));
}

TEST(HttpClient, TimeOutsAndCancellation) {
  StubServer s;
  // This reply is held back for 10 s, so the 200 ms limits below run out before any header
  // arrives.
  s.on("GET", "/slow", {.body = "late", .delay = 10s});
  // The two pauses between the three chunks take 800 ms together. A 200 ms idle limit therefore
  // falls inside a pause, while a 700 ms one outlasts each pause but not the exchange.
  s.on("GET", "/trickle", {.chunks = {"a", "b", "c"}, .chunk_delay = 400ms});

  struct Case {
    const char* name;
    http::Request req;
  };
  // Each case sets one kind of limit, so the time-out can only come from that one. In the last,
  // 100 bytes a second over a 300 ms window asks for about 30 bytes, and the whole trickled body
  // is 3.
  const Case cases[] = {
      {"total", {.url = s.url() + "/slow", .timeout = 200ms}},
      {"to headers", {.url = s.url() + "/slow", .headers_timeout = 200ms}},
      {"total while the body trickles", {.url = s.url() + "/trickle", .timeout = 300ms}},
      {"idle before the headers", {.url = s.url() + "/slow", .idle_timeout = 200ms}},
      {"idle between two body chunks", {.url = s.url() + "/trickle", .idle_timeout = 200ms}},
      {"a body below the minimum rate",
       {.url = s.url() + "/trickle", .min_bytes_per_second = 100, .min_rate_window = 300ms}},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = http::send(c.req);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(http::is_timeout(res.error())) << c.name << ": " << res.error().message;
    // For "/slow" this bound is half the server's delay, so passing it shows that the limit ended
    // the request and not the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
  }

  // Neither the headers time-out nor an idle limit longer than each pause cuts a body that arrives slowly
  // after the headers (the idle limit is shorter than the whole exchange).
  for (const http::Request& req : {http::Request{.url = s.url() + "/trickle", .headers_timeout = 300ms},
                                   http::Request{.url = s.url() + "/trickle", .idle_timeout = 700ms}}) {
    auto ok = http::send(req);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "abc");
  }
  // The minimum rate counts from the head: a server slow to answer that then sends at speed passes.
  s.on("GET", "/late", {.body = std::string(5000, 'x'), .delay = 700ms});
  // The 700 ms before the head span more than three 200 ms windows without a body byte, so
  // counting from the start of the request would fail here.
  auto late = http::send({.url = s.url() + "/late", .min_bytes_per_second = 100, .min_rate_window = 200ms});
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->body.size(), 5000u);

  // The thread and the request both use this token by reference, so it is declared first and the
  // thread is joined before the test ends.
  http::CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // No limit is set on this request, so the token is what ends it ahead of the 10 s delay.
  auto res = http::send({.url = s.url() + "/slow"}, &token);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(http::is_cancelled(res.error())) << res.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A token cancelled beforehand stops the request before anything is sent.
  const auto before = s.count("/slow");
  // A token stays cancelled once used; the same one is passed again without a reset.
  EXPECT_TRUE(http::is_cancelled(http::send({.url = s.url() + "/slow"}, &token).error()));
  // Earlier cases already reached "/slow", so the count is compared with its value just before and
  // not with zero.
  EXPECT_EQ(s.count("/slow"), before);
}

TEST(HttpClient, StreamingDeliversHeadThenChunksAndCanStop) {
  StubServer s;
  s.on("GET", "/sse",
       {.content_type = "text/event-stream",
        .chunks = {"data: {\"t\":\"a\"}\n\n", "data: {\"t\":\"b\"}\n\n", "data: [DONE]\n\n"},
        .chunk_delay = 20ms});
  std::vector<std::string> order;
  std::string body;
  auto res = http::send_streaming(
      {.url = s.url() + "/sse", .timeout = 5s},
      [&](const http::Response& head) {
        order.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or(""));
        return true;
      },
      [&](std::string_view chunk) {
        // Adds one entry for the first chunk after the head, however many pieces the body arrives
        // in, so the expected length of the list is 2.
        if (order.size() == 1) order.push_back("chunk");
        body += chunk;
        return true;
      });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // The body went to the chunk callback and is not kept a second time in the returned response.
  EXPECT_TRUE(res->body.empty());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "head 200 text/event-stream");
  EXPECT_EQ(body, "data: {\"t\":\"a\"}\n\ndata: {\"t\":\"b\"}\n\ndata: [DONE]\n\n");

  // Stopping from the chunk callback ends the transfer early, and that is not an error.
  int chunks = 0;
  // The first chunk makes the counter 1 and the callback returns 1 < 1, which is false and asks to
  // stop. A further call would raise the counter to 2 and fail the check below.
  auto stopped = http::send_streaming(
      {.url = s.url() + "/sse", .timeout = 5s}, [](const http::Response&) { return true; },
      [&](std::string_view) { return ++chunks < 1; });
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(chunks, 1);

  // Stopping at the head reads no body at all.
  s.on("GET", "/err", {.status = 500, .body = "boom"});
  bool got_chunk = false;
  // The head callback returns ok(), false for a 500, so the transfer stops there. The result still
  // succeeds and carries the status.
  auto head_only = http::send_streaming(
      {.url = s.url() + "/err", .timeout = 5s}, [](const http::Response& h) { return h.ok(); },
      [&](std::string_view) { return got_chunk = true; });
  ASSERT_TRUE(head_only);
  EXPECT_EQ(head_only->status, 500);
  EXPECT_FALSE(got_chunk);
}

TEST(StubServer, SequencesComputedRepliesAndWaiting) {
  StubServer s;
  // Once the sequence is used up its last reply repeats: three replies over four requests give
  // 500, 502, 200, 200.
  s.on_sequence("GET", "/retry", {{.status = 500}, {.status = 502}, {.status = 200, .body = "ok"}});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(http::send({.url = s.url() + "/retry", .timeout = 5s})->status);
  EXPECT_EQ(statuses, (std::vector<int>{500, 502, 200, 200}));

  // The reply is computed from the recorded request, so the five-byte body "12345" comes back as
  // "5".
  s.on_call("POST", "/len", [](const zembra::test::StubRequest& r) {
    return StubReply{.body = std::to_string(r.body.size())};
  });
  EXPECT_EQ(http::send({.method = "POST", .url = s.url() + "/len", .body = "12345", .timeout = 5s})->body, "5");

  // The request goes out after a pause so that wait_for normally has to wait for it and does not
  // find it already recorded.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    (void)http::send({.url = s.url() + "/ping", .timeout = 5s});
  });
  auto got = s.wait_for("/ping", 5s);
  // Joined before the assertion, because leaving the test with a joinable thread would terminate
  // the process.
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "GET");
  EXPECT_FALSE(s.wait_for("/never", 10ms));
}

TEST(StubServer, StopEndsSlowRepliesPromptly) {
  // Held by pointer so that the test can destroy the server at a chosen moment while a client
  // still waits on it.
  auto s = std::make_unique<StubServer>();
  s->on("GET", "/hang", {.delay = 60s});
  // The URL is copied into the thread up front; asking the server for it inside would race with
  // the reset below.
  std::thread client([url = s->url()] { (void)http::send({.url = url + "/hang", .timeout = 30s}); });
  // Waits until the request has reached the server, so that the reset meets a reply in progress.
  ASSERT_TRUE(s->wait_for("/hang", 5s));
  const auto t0 = std::chrono::steady_clock::now();
  s.reset();
  client.join();
  // The bound is below both the 60 s reply delay and the client's 30 s limit, so neither of them
  // running out can make this pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}
