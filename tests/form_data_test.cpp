#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "runtime.h"

using namespace gateway;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields FieldsAfterPlaceholder() {
  Fields out;
  for (std::size_t i = 1; i < request.fields.size(); ++i) {
    out.emplace_back(request.fields[i].name, request.fields[i].value);
  }
  return out;
}

class FormDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }

  // Loads a request from the given environment and input and reads its
  // form data; returns the failure number, or 0.
  std::int32_t Run(std::vector<std::string> environment, std::string input = "") {
    fake.environment = std::move(environment);
    fake.input = std::move(input);
    try {
      LoadRequest();
      ReadFormData();
    } catch (const Failure& failure) {
      lastFailure = failure;
      return failure.number;
    }
    return 0;
  }

  Failure lastFailure{0, ""};
};

struct SplitCase {
  std::string text;
  Fields want;
  std::int32_t failure;
};

const SplitCase kSplitCases[] = {
    {"", {}, 0},
    {"abc", {}, 0},  // no '=': no entries
    {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, 0},
    {"a=b&c", {{"a", "b"}}, 0},               // a trailing segment without '=' is dropped
    {"a&b=c", {{"a&b", "c"}}, 0},              // a segment without '=' fronts the next name
    {"x=1=2", {{"x", "1=2"}, {"", ""}}, 0},    // the '=' used up in the value leaves one empty
    {"a=1=2&b=3", {{"a", "1=2"}, {"b", "3"}, {"", ""}}, 0},
    {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}, 0},
    {"=", {{"", ""}}, 0},
    {"==", {{"", "="}, {"", ""}}, 0},
    {"a=&=b", {{"a", ""}, {"", "b"}}, 0},
    {"a=1&", {{"a", "1"}}, 0},
    {"n%41me=v+1%21", {{"nAme", "v 1!"}}, 0},
    {"a%3Db=c%26d", {{"a=b", "c&d"}}, 0},      // escaped separators are data
    {"a=1&q=%zz&c=3", {{"a", "1"}, {"q", ""}, {"", ""}}, kInvalidUrlData},  // stops at the bad value
    {"%zz=1&b=2", {{"", ""}, {"", ""}}, kInvalidUrlData},  // the name is decoded first
};

TEST_F(FormDataTest, SplitsTable) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE("text: " + c.text);
    ResetGateway();
    request.fields.assign(1, FormField{});
    std::int32_t failure = 0;
    try {
      SplitFields(c.text);
    } catch (const Failure& f) {
      failure = f.number;
    }
    EXPECT_EQ(c.failure, failure);
    EXPECT_EQ(c.want, FieldsAfterPlaceholder());
  }
}

TEST_F(FormDataTest, AppendsAfterWhatIsThere) {
  request.fields.assign(1, FormField{});
  SplitFields("a=1");
  SplitFields("x=2=3");
  EXPECT_EQ((Fields{{"a", "1"}, {"x", "2=3"}, {"", ""}}), FieldsAfterPlaceholder());
  EXPECT_TRUE(request.fields[0].name.empty() && request.fields[0].value.empty());
}

struct RequestCase {
  const char* label;
  std::vector<std::string> environment;
  std::string input;
  std::string wantBody;
  Fields wantFields;
  std::int32_t failure;
};

const std::string kForm = "CONTENT_TYPE=application/x-www-form-urlencoded";

const RequestCase kRequestCases[] = {
    {"GET with a query string", {"REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2"}, "", "",
     {{"a", "1"}, {"b", "2"}}, 0},
    {"the typical request", {"REQUEST_METHOD=GET", "QUERY_STRING=name=Ann%20Lee"}, "", "",
     {{"name", "Ann Lee"}}, 0},
    {"GET leaves the input alone", {"REQUEST_METHOD=GET", "CONTENT_LENGTH=3"}, "a=1", "", {}, 0},
    {"body before query", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=4", "QUERY_STRING=y=2"},
     "x=%41", "x=%4", {{"x", "\x04"}, {"y", "2"}}, 0},
    {"body entries first", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=5", "QUERY_STRING=y=2"},
     "x=%41", "x=%41", {{"x", "A"}, {"y", "2"}}, 0},
    {"content type in capitals",
     {"REQUEST_METHOD=POST", "CONTENT_TYPE=APPLICATION/X-WWW-FORM-URLENCODED", "CONTENT_LENGTH=3"},
     "a=1", "a=1", {{"a", "1"}}, 0},
    {"content type with a charset",
     {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8",
      "CONTENT_LENGTH=3"},
     "a=1", "a=1", {{"a", "1"}}, 0},
    {"multipart is read, not split",
     {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=X", "CONTENT_LENGTH=9",
      "QUERY_STRING=q=1"},
     "--X\r\na=b\r\n", "--X\r\na=b\r", {{"q", "1"}}, 0},
    {"lower-case post is not POST", {"REQUEST_METHOD=post", kForm, "CONTENT_LENGTH=3"}, "a=1", "",
     {}, 0},
    {"POST of length 0", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=0"}, "a=1", "", {}, 0},
    {"POST without a length", {"REQUEST_METHOD=POST", kForm}, "a=1", "", {}, 0},
    {"never past the declared length", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=3"},
     "a=1&b=%zz", "a=1", {{"a", "1"}}, 0},
    {"negative length", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=-1"}, "a=1", "", {},
     kInvalidArgument},
    {"short body is not split", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=10", "QUERY_STRING=q=1"},
     "a=1", "a=1", {}, kShortRequestBody},
    {"bad escape in the query", {"REQUEST_METHOD=GET", "QUERY_STRING=q=%zz"}, "", "", {{"q", ""}},
     kInvalidUrlData},
    {"huge declared length, small body", {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=2147483647"},
     "0123456789", "0123456789", {}, kShortRequestBody},
    {"bad escape in the body stops the query",
     {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=8", "QUERY_STRING=y=2"}, "a=1&b=%z", "a=1&b=%z",
     {{"a", "1"}, {"b", ""}}, kInvalidUrlData},
};

// The input as it may arrive: whole, or in small pieces, so that no case
// depends on a read handing over everything at once.
const std::size_t kLargestReads[] = {SIZE_MAX, 1, 3};

TEST_F(FormDataTest, ReadsRequestTable) {
  for (std::size_t largest : kLargestReads) {
    for (const RequestCase& c : kRequestCases) {
      SCOPED_TRACE(std::string(c.label) + ", reads of at most " +
                   (largest == SIZE_MAX ? std::string("everything") : std::to_string(largest)));
      ResetGateway();
      fake.largestRead = largest;
      EXPECT_EQ(c.failure, Run(c.environment, c.input));
      EXPECT_EQ(c.wantBody, request.body);
      EXPECT_EQ(c.wantBody.size(), fake.inputOffset) << "the input is taken up to the body's end, no further";
      EXPECT_EQ(c.wantFields, FieldsAfterPlaceholder());
      if (c.failure == 0 || c.failure == kInvalidUrlData) {
        ASSERT_FALSE(request.fields.empty());
        EXPECT_TRUE(request.fields[0].name.empty() && request.fields[0].value.empty());
      }
    }
  }
}

TEST_F(FormDataTest, LoadStartsFieldsWithOnePlaceholder) {
  ASSERT_EQ(0, Run({}));
  ASSERT_EQ(1u, request.fields.size());
  EXPECT_EQ("", request.fields[0].name);
  EXPECT_EQ("", request.fields[0].value);
}

TEST_F(FormDataTest, ReadsABodyThatArrivesInPieces) {
  // Larger than the first room the body is given, so it grows while pieces
  // arrive; the input goes on past the declared length.
  std::string body;
  for (int i = 0; i < 30000; ++i) body += "k" + std::to_string(i) + "=v%21&";
  fake.largestRead = 777;
  ASSERT_EQ(0, Run({"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=" + std::to_string(body.size())},
                   body + "after=%zz"));
  EXPECT_EQ(body, request.body);
  EXPECT_EQ(body.size(), fake.inputOffset);
  EXPECT_EQ(30000u + 1, request.fields.size());
  EXPECT_EQ("k29999", request.fields.back().name);
  EXPECT_EQ("v!", request.fields.back().value);
}

TEST_F(FormDataTest, ShortBodySaysHowMuchArrived) {
  EXPECT_EQ(kShortRequestBody, Run({"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=10"}, "abc"));
  EXPECT_EQ("Request body ended after 3 of 10 bytes.", lastFailure.description);
}

}  // namespace
