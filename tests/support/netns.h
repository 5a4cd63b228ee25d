#pragma once
// Tests that need a network of their own (several nodes multicasting on one host) run in a private
// network namespace made for them: the test program runs that one test again inside `unshare -n` with
// lo up, multicast on, a route for 224.0.0.0/4 on lo and the extra loopback addresses given.
//
//   TEST(Suite, Name) {
//     if (!zembra::test::in_private_netns()) return zembra::test::rerun_in_private_netns({"127.0.0.2"});
//     ... the test itself ...
//   }
//
// Where no namespace can be made, the test is skipped with one line saying so.
#include <string>
#include <vector>

namespace zembra::test {

// True inside the namespace made by rerun_in_private_netns.
bool in_private_netns();

// Runs the current test again in a new namespace and fails the test when it fails there; skips it
// (GTEST_SKIP) when namespaces cannot be made. The limit only ends a test that hangs: it is several times
// what the slowest of these tests takes on a small, busy machine, and below the test runner's own limit.
void rerun_in_private_netns(const std::vector<std::string>& extra_addresses);

}  // namespace zembra::test
