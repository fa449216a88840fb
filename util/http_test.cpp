#include "util/http.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A body that hands out `chunks` one by one and then fails with `error`
// (or ends, when `error` is empty), counting its closes.
util::Body Scripted(std::vector<std::string> chunks, const std::string& error,
                    const std::shared_ptr<int>& closes) {
  auto next = std::make_shared<size_t>(0);
  auto parts = std::make_shared<std::vector<std::string>>(std::move(chunks));
  return util::Body(
      [=](char* buf, size_t n) -> util::Result<size_t> {
        if (*next < parts->size()) {
          // part.begin() and part.end() below are of this one string; cppcheck takes the
          // element access for a temporary container.
          // cppcheck-suppress iterators3
          const std::string& part = (*parts)[(*next)++];
          EXPECT_LE(part.size(), n);
          std::copy(part.begin(), part.end(), buf);
          return part.size();
        }
        if (!error.empty()) return util::Error{error};
        return size_t{0};
      },
      [closes] { ++*closes; });
}

TEST(ParseResponse, ReadsTheWholeBodyAndClosesIt) {
  auto closes = std::make_shared<int>(0);
  util::Response response{503, Scripted({"{\"da", "ta\": ", "\"no\"}"}, "", closes)};
  const util::ParsedResponse parsed = util::ParseResponse(response);
  EXPECT_EQ(parsed.status_code, 503);
  EXPECT_EQ(parsed.body, "{\"data\": \"no\"}");
  EXPECT_FALSE(parsed.error);
  EXPECT_EQ(*closes, 1);
  EXPECT_TRUE(response.body.closed());
}

TEST(ParseResponse, AFailedReadGivesTheStatusNoBodyAndTheErrorAndStillCloses) {
  auto closes = std::make_shared<int>(0);
  util::Response response{200, Scripted({"partial"}, "Operation timed out", closes)};
  const util::ParsedResponse parsed = util::ParseResponse(response);
  EXPECT_EQ(parsed.status_code, 200);
  EXPECT_EQ(parsed.body, "");
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->text, "Operation timed out");
  EXPECT_EQ(*closes, 1);
}

TEST(Body, ClosesOnceWhetherClosedExplicitlyMovedOrDestroyed) {
  auto closes = std::make_shared<int>(0);
  {
    util::Body a = Scripted({"x"}, "", closes);
    util::Body b = std::move(a);
    a.Close();  // NOLINT(bugprone-use-after-move): moved-from, nothing to close
    EXPECT_EQ(*closes, 0);
    b.Close();
    b.Close();
    EXPECT_EQ(*closes, 1);
    char buf[4];
    EXPECT_EQ(b.Read(buf, sizeof buf).value(), 0u);  // closed reads as the end, every time
    EXPECT_EQ(b.Read(buf, sizeof buf).value(), 0u);
  }
  EXPECT_EQ(*closes, 1);
  {
    util::Body c = Scripted({}, "", closes);
    util::Body d = Scripted({}, "", closes);
    d = std::move(c);  // the replaced body is closed
    EXPECT_EQ(*closes, 2);
  }
  EXPECT_EQ(*closes, 3);
}

TEST(Body, FromStringAndDefault) {
  util::Body body = util::Body::FromString(std::string("a\0b", 3));
  EXPECT_EQ(body.ReadAll().value(), std::string("a\0b", 3));
  util::Body empty;
  EXPECT_EQ(empty.ReadAll().value(), "");
}

}  // namespace
