#include "platform/http/RetryingHTTPClient.h"

#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <random>

#include "fakes/FakeClock.h"
#include "fakes/FakeHTTPClient.h"
#include "fakes/FakeLog.h"
#include "fakes/FakeQueues.h"
#include "platform/Randomness.h"

namespace tallyd::platform {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHTTPClient;

/// UUIDs whose first six bytes give the draw that the test chose.
class ChosenDraws : public Randomness {
 public:
  double drand48() override {
    ADD_FAILURE() << "the sampling's sequence is disturbed";
    return 0;
  }
  UUIDBytes uuid() override {
    UUIDBytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(draw * 256);
    return bytes;
  }

  double draw = 0.5;
};

HTTPResult status(int number, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HTTPResult result;
  result.response = HTTPResponse{number, std::move(headers)};
  return result;
}

class RetryingHTTPClientTest : public testing::Test {
 protected:
  RetryingHTTPClientTest() {
    inner.answer = [this](const HTTPRequest&) {
      if (answers.empty()) return FakeHTTPClient::ok("");
      const HTTPResult next = answers.front();
      if (answers.size() > 1 || !lastAnswerStays) answers.pop_front();
      return next;
    };
  }

  void makeClient(unsigned attempts, std::size_t maximumPendingBytes = RetryLimits().maximumPendingBytes) {
    RetryLimits limits;
    limits.attempts = attempts;
    limits.maximumPendingBytes = maximumPendingBytes;
    client = std::make_unique<RetryingHTTPClient>(
        inner, clock, draws, log, limits, [this] { return RetryingHTTPClient::Moment(queues.now()); });
  }
  void post(std::string body = "{}") {
    HTTPRequest request;
    request.url = "https://user:secret@collect.example/in?key=1";
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = Data(std::move(body));
    client->sendAsynchronousRequest(std::move(request), queue,
                                    [this](const HTTPResult& result) { results.push_back(result); });
  }
  [[nodiscard]] std::size_t attempts() const { return inner.posts().size(); }

  fakes::FakeClock clock;
  fakes::FakeLog log;
  fakes::FakeQueues queues;
  FakeHTTPClient inner;
  ChosenDraws draws;
  std::deque<HTTPResult> answers;
  bool lastAnswerStays = false;
  std::vector<HTTPResult> results;
  std::shared_ptr<SerialQueue> queue = queues.makeSerialQueue("posts");
  std::unique_ptr<RetryingHTTPClient> client;
};

TEST_F(RetryingHTTPClientTest, APostThatSucceedsIsSentOnce) {
  makeClient(3);
  post();
  queues.run();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].response->status, 200);
  EXPECT_EQ(attempts(), 1U);
  EXPECT_EQ(queues.armedTimers(), 0U);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RetryingHTTPClientTest, APostThatFailsIsSentAgainUntilItSucceedsAndOnlyThenCompleted) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused"), status(503), FakeHTTPClient::ok("")};
  post();
  queues.run();
  EXPECT_TRUE(results.empty());
  queues.advance(999ms);
  EXPECT_EQ(attempts(), 1U);
  queues.advance(1ms);  // Half of 2 s.
  EXPECT_EQ(attempts(), 2U);
  queues.advance(2s);  // Half of 4 s.
  EXPECT_EQ(attempts(), 3U);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].response->status, 200);
}

TEST_F(RetryingHTTPClientTest, EachAttemptIsTheSameRequest) {
  makeClient(1);
  answers = {FakeHTTPClient::failure("refused")};
  post("{\"events\":[]}");
  queues.advance(2s);
  const auto posts = inner.posts();
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(posts[1].url, posts[0].url);
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_EQ(posts[1].headers, posts[0].headers);
  EXPECT_EQ(posts[1].body.bytes(), "{\"events\":[]}");
}

TEST_F(RetryingHTTPClientTest, TheLastAttemptsFailureIsWhatTheCompletionHears) {
  makeClient(2);
  answers = {status(502), FakeHTTPClient::failure("refused"), FakeHTTPClient::failure("reset")};
  post();
  queues.advance(60s);
  EXPECT_EQ(attempts(), 3U);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "reset");
  EXPECT_EQ(queues.armedTimers(), 0U);
}

TEST_F(RetryingHTTPClientTest, AStatusOfTheLastAttemptArrivesAsTheResponseThatItIs) {
  makeClient(1);
  answers = {status(503), status(504)};
  post();
  queues.advance(60s);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, std::nullopt);
  EXPECT_EQ(results[0].response->status, 504);
}

TEST_F(RetryingHTTPClientTest, WhatNoFurtherAttemptMendsIsCompletedAtOnce) {
  makeClient(3);
  HTTPResult permanent = FakeHTTPClient::failure("no URL");
  permanent.failure = HTTPFailure::Permanent;
  answers = {permanent, status(400), status(500)};
  for (int i = 0; i < 3; ++i) post();
  queues.run();
  EXPECT_EQ(results.size(), 3U);
  EXPECT_EQ(attempts(), 3U);
  EXPECT_EQ(queues.armedTimers(), 0U);
}

TEST_F(RetryingHTTPClientTest, WaitsAsLongAsTheServerAsksAndADrawLonger) {
  makeClient(1);
  answers = {status(503, {{"Retry-After", "Thu, 15 Jan 2026 12:01:00 GMT"}})};
  post();
  queues.advance(61s - 1ms);
  EXPECT_EQ(attempts(), 1U);
  queues.advance(1ms);
  EXPECT_EQ(attempts(), 2U);
}

TEST_F(RetryingHTTPClientTest, BeginsNoAttemptAfterAQuarterOfAnHour) {
  makeClient(10);
  draws.draw = 255.0 / 256;
  answers = {FakeHTTPClient::failure("refused")};
  lastAnswerStays = true;
  post();
  queues.advance(15min);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_LT(attempts(), 11U);
  EXPECT_EQ(queues.armedTimers(), 0U);
}

TEST_F(RetryingHTTPClientTest, LogsEachFailureThatIsNotTheLastWithoutSecrets) {
  makeClient(2);
  answers = {FakeHTTPClient::failure("refused (https://collect.example/in)"), status(503), status(503)};
  post();
  queues.advance(60s);
  EXPECT_EQ(
      log.lines(),
      (std::vector<fakes::FakeLog::Line>{
          {LogLevel::Info,
           "Post failed, attempt 2 of 3 follows in 1000 ms: refused (https://collect.example/in)"},
          {LogLevel::Info,
           "Post failed, attempt 3 of 3 follows in 2000 ms: status 503 (https://collect.example/in)"}}));
}

TEST_F(RetryingHTTPClientTest, PostsThatWaitCountAgainstTheBoundUntilTheyAreDone) {
  constexpr std::size_t kBody = 100'000;
  makeClient(1, 2 * kBody + 5'000);
  answers = {FakeHTTPClient::failure("refused"), FakeHTTPClient::failure("refused")};
  post(std::string(kBody, 'a'));
  post(std::string(kBody, 'b'));
  queues.run();
  EXPECT_TRUE(results.empty());
  post(std::string(kBody, 'c'));
  queues.run();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].failure, HTTPFailure::TooMuchWaits);
  EXPECT_TRUE(results[0].error->starts_with("too many unfinished requests, which may hold 205000 bytes"))
      << *results[0].error;
  EXPECT_EQ(attempts(), 2U);

  queues.advance(2s);
  EXPECT_EQ(results.size(), 3U);
  post(std::string(kBody, 'd'));
  queues.run();
  EXPECT_EQ(results.size(), 4U);
  EXPECT_EQ(results[3].error, std::nullopt);
}

TEST_F(RetryingHTTPClientTest, GivesTheBytesOfEveryPostBackHoweverItEnds) {
  std::mt19937 random(11);
  makeClient(2, 1'000'000);
  inner.answer = [&random](const HTTPRequest&) {
    switch (random() % 4) {
      case 0:
        return FakeHTTPClient::ok("");
      case 1:
        return FakeHTTPClient::failure("refused");
      case 2:
        return status(429, {{"Retry-After", "2000"}});
      default:
        return status(503);
    }
  };
  std::size_t refused = 0;
  for (int i = 0; i < 500; ++i) {
    post(std::string(random() % 300'000, 'x'));
    queues.advance(std::chrono::milliseconds(random() % 1'500));
  }
  queues.advance(15min);
  EXPECT_EQ(results.size(), 500U);
  for (const auto& result : results) refused += result.failure == HTTPFailure::TooMuchWaits ? 1 : 0;
  EXPECT_GT(refused, 0U);
  EXPECT_LT(refused, 500U);
  inner.answer = [](const HTTPRequest&) { return FakeHTTPClient::ok(""); };
  post(std::string(990'000, 'x'));  // Fits only when nothing else is held.
  queues.run();
  EXPECT_EQ(results.back().error, std::nullopt);
}

TEST_F(RetryingHTTPClientTest, WhatWaitsAtItsEndIsCompletedWithItsLastResultAndNotTriedAgain) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  post();
  queues.run();
  client.reset();
  queues.advance(60s);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "refused");
  EXPECT_EQ(attempts(), 1U);
}

TEST_F(RetryingHTTPClientTest, WhatIsUnderWayAtItsEndGetsNoFurtherAttempt) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  post();
  client.reset();
  queues.advance(60s);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "refused");
  EXPECT_EQ(attempts(), 1U);
}

TEST_F(RetryingHTTPClientTest, AFirstAttemptThatFindsNoMemoryIsNotTakenAndHoldsNothing) {
  makeClient(3, 1'000'000);
  inner.answer = [](const HTTPRequest&) -> HTTPResult { throw std::bad_alloc(); };
  EXPECT_THROW(post(std::string(900'000, 'x')), std::bad_alloc);
  queues.advance(15min);
  EXPECT_TRUE(results.empty());
  inner.answer = [](const HTTPRequest&) { return FakeHTTPClient::ok(""); };
  post(std::string(900'000, 'x'));
  queues.run();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, std::nullopt);
}

TEST_F(RetryingHTTPClientTest, AFurtherAttemptThatFindsNoMemoryIsTheLast) {
  makeClient(3);
  inner.answer = [this](const HTTPRequest&) {
    if (attempts() > 1) throw std::bad_alloc();
    return FakeHTTPClient::failure("refused");
  };
  post();
  queues.advance(15min);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "out of memory (https://collect.example/in)");
  EXPECT_EQ(attempts(), 2U);
}

TEST_F(RetryingHTTPClientTest, WhatIsNotToBeSentAgainIsAskedBeforeEachFurtherAttemptAndEndsAsWithdrawn) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  lastAnswerStays = true;
  HTTPRequest request;
  request.url = "https://collect.example/in";
  int asked = 0;
  request.mayBeSentAgain = [&asked] { return ++asked < 2; };
  client->sendAsynchronousRequest(request, queue,
                                  [this](const HTTPResult& result) { results.push_back(result); });
  queues.run();
  EXPECT_EQ(asked, 0);
  queues.advance(15min);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(attempts(), 2U);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].failure, HTTPFailure::Withdrawn);
  EXPECT_EQ(results[0].error, "not to be sent again (https://collect.example/in)");
}

TEST_F(RetryingHTTPClientTest, WithoutMemoryToAskWhetherToSendAgainThereIsNoFurtherAttempt) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  HTTPRequest request;
  request.url = "https://collect.example/in";
  request.mayBeSentAgain = []() -> bool { throw std::bad_alloc(); };
  client->sendAsynchronousRequest(request, queue,
                                  [this](const HTTPResult& result) { results.push_back(result); });
  queues.advance(15min);
  EXPECT_EQ(attempts(), 1U);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "out of memory (https://collect.example/in)");
  client.reset();
  queues.run();
  EXPECT_EQ(results.size(), 1U);
}

TEST_F(RetryingHTTPClientTest, WithoutMemoryForTheWaitThereIsNoFurtherAttempt) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  post();
  queues.refuseTimers(true);
  queues.run();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "refused");
  queues.refuseTimers(false);
  client.reset();
  queues.advance(15min);
  EXPECT_EQ(results.size(), 1U);
}

TEST_F(RetryingHTTPClientTest, WhatCannotBeToldAtItsEndIsToldWhenItsWaitIsOver) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  post();
  queues.run();
  queues.refuseWork(1);
  client.reset();
  queues.run();
  EXPECT_TRUE(results.empty());
  queues.advance(60s);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].error, "refused");
  EXPECT_EQ(attempts(), 1U);
}

TEST_F(RetryingHTTPClientTest, SynchronousRequestsAreNotRepeated) {
  makeClient(3);
  answers = {FakeHTTPClient::failure("refused")};
  EXPECT_EQ(client->sendSynchronousRequest({}).error, "refused");
  EXPECT_EQ(inner.synchronousRequests().size(), 1U);
}

TEST(UniformDrawTest, UsesAllTheRandomBytesBeforeTheVersion) {
  class Bytes : public Randomness {
   public:
    double drand48() override { return 0; }
    UUIDBytes uuid() override { return bytes; }
    UUIDBytes bytes{};
  } randomness;
  EXPECT_EQ(uniformDraw(randomness), 0.0);
  randomness.bytes[0] = 0x80;
  EXPECT_EQ(uniformDraw(randomness), 0.5);
  randomness.bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x4F, 0xFF};
  EXPECT_LT(uniformDraw(randomness), 1.0);
  EXPECT_GT(uniformDraw(randomness), 0.999'999'999);
  randomness.bytes = {0, 0, 0, 0, 0, 0, 0x4F, 0xFF};
  EXPECT_EQ(uniformDraw(randomness), 0.0);
}

}  // namespace
}  // namespace tallyd::platform
