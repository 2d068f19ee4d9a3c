// Every notification any engine test makes is checked as it is made: rendered as the host
// receives it (UTF-8 of the notifications JSON), it must parse as one JSON object whose "more",
// when there is one, is an object too. The check is installed before the first test runs,
// for the whole test program.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

#include "foundation/jsonbuilder.h"
#include "foundation/textutil.h"
#include "ostplatform/utf.h"
#include "state/syncpair.h"

namespace {

// Empty when the notification renders as valid JSON, else what is wrong.
std::string notificationProblem(const std::u16string& type, const std::u16string& message,
                                const std::u16string& more) {
  std::string text;
  if (!Ostrel::wideToUtf8(Ostrel::notificationObjectJSON(type, message, more), text)) return "not UTF-8";
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value doc;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) return errors + " in " + text;
  if (!doc.isObject() || !doc["type"].isString() || !doc["message"].isString()) return "not a notification: " + text;
  if (doc["type"].asString() != "ERROR" && doc["type"].asString() != "SYNC") return "unknown type: " + text;
  if (doc.isMember("more") && !doc["more"].isObject()) return "\"more\" is no object: " + text;
  return {};
}

void checkNotification(const std::u16string& type, const std::u16string& message, const std::u16string& more) {
  const std::string problem = notificationProblem(type, message, more);
  if (!problem.empty()) ADD_FAILURE() << "a notification that is no valid JSON: " << problem;
}

const bool installed = [] {
  Ostrel::setNotificationObserver(&checkNotification);
  return true;
}();

TEST(NotificationCheck, TellsValidFromInvalidNotifications) {
  ASSERT_TRUE(installed);
  EXPECT_EQ(notificationProblem(u"SYNC", u"Copied a \"b\"\n", u""), "");
  EXPECT_EQ(notificationProblem(u"ERROR", u"x", Ostrel::jsonObject({{u"fullpath", u"/in/a \"q\" \\ b"}})), "");
  // A bare path where the object belongs, and other texts that are no object.
  for (const std::u16string more : {u"/in/a b.txt", u"{\"fullpath\":/in/a}", u"[1]", u"\"text\""}) {
    EXPECT_NE(notificationProblem(u"ERROR", u"x", more), "") << ostp::toNative(more);
  }
  EXPECT_NE(notificationProblem(u"NOTE", u"x", u""), "");
}

}  // namespace
