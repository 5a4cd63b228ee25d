#pragma once
// The answer text a recording event sink saw streamed for one session.
#include <gtest/gtest.h>

#include <string>

#include "platform/events.h"

namespace zembra::test {

// The texts of every "chat-token" event joined in arrival order; each event must name `session`.
inline std::string joined_tokens(const platform::RecordingEventSink& sink, const std::string& session) {
  std::string all;
  for (const auto& p : sink.payloads("chat-token")) {
    EXPECT_EQ(p.at("q"), session);
    all += p.at("t").get<std::string>();
  }
  return all;
}

}  // namespace zembra::test
