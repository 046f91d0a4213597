// The delivery check's lines, from the pods it asked.
#include "installer/deploy/delivery_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using installer::PodDelivery;
using State = installer::PodDelivery::State;

// A delivering pod carries no cause, so it adds to the heading's counts but gets no line of its
// own.
PodDelivery delivering(const char* node) { return {State::kDelivering, node, {}}; }
// Each cause pairs the text that pods are grouped by with the words quoted as the example; one pod
// may carry several.
PodDelivery failing(const char* node, std::vector<installer::DeliveryCause> causes) {
  return {State::kFailing, node, std::move(causes)};
}
PodDelivery notChecked(const char* node, const char* why, const char* said) {
  return {State::kNotChecked, node, {{why, said}}};
}

TEST(DeliveryReport, OneLineWhenEveryPodCheckedDelivers) {
  EXPECT_EQ(installer::DeliveryLines({delivering("a"), delivering("b")}, 2, 1),
            std::vector<std::string>{"Delivery to the gateway: all 2 pods checked deliver"});
  EXPECT_EQ(installer::DeliveryLines({delivering("a")}, 1, 1),
            std::vector<std::string>{"Delivery to the gateway: the 1 pod checked delivers"});
  // Here 1001 pods exist and 2 were asked, so the heading adds the sample and its 2 kinds of node;
  // above, both numbers agree and the note is left out.
  EXPECT_EQ(installer::DeliveryLines({delivering("a"), delivering("b")}, 1001, 2),
            std::vector<std::string>{
                "Delivery to the gateway: all 2 pods checked deliver (a sample of 2 of 1001 pods, across 2 kinds of "
                "node)"});
}

TEST(DeliveryReport, OneLineACauseWithItsPodsAndAnExample) {
  // node-3 has two causes and counts under both, so the failing lines add up to 3 + 1 although
  // only three pods fail. The heading's 4 is the 6 pods less the two not checked, and each line
  // quotes the first pod in the list that has its cause.
  const std::vector<PodDelivery> pods = {
      failing("node-1", {{"the gateway refuses the token (HTTP 401)", "401 one"}}),
      delivering("node-2"),
      failing("node-3", {{"the pods cannot reach the gateway (timed out)", "timeout three"},
                         {"the gateway refuses the token (HTTP 401)", "401 three"}}),
      failing("node-4", {{"the gateway refuses the token (HTTP 401)", "401 four"}}),
      notChecked("kwok-1", "the API server could not reach the collector's metrics", "refused"),
      notChecked("kwok-2", "the API server could not reach the collector's metrics", "refused"),
  };
  EXPECT_EQ(installer::DeliveryLines(pods, 6, 2),
            (std::vector<std::string>{
                "Delivery to the gateway: 1 of 4 pods checked deliver; why not (pods affected, one example each):",
                "the gateway refuses the token (HTTP 401) (3 pods), on node-1: 401 one",
                "the pods cannot reach the gateway (timed out) (1 pod), on node-3: timeout three",
                "not checked: the API server could not reach the collector's metrics (2 pods), on kwok-1: refused",
            }));
}

TEST(DeliveryReport, NotCheckedPodsAloneAndNoPodChecked) {
  // A pod that was not checked stays out of the heading's count, so one of the two pods reads as
  // all that were checked; the colon appears because a line follows.
  EXPECT_EQ(installer::DeliveryLines({delivering("real"), notChecked("kwok", "no right", "Forbidden")}, 2, 2),
            (std::vector<std::string>{"Delivery to the gateway: the 1 pod checked delivers:",
                                      "not checked: no right (1 pod), on kwok: Forbidden"}));
  // With nothing said, the line ends at the node's name, without a trailing colon.
  EXPECT_EQ(installer::DeliveryLines({notChecked("kwok", "no right", "")}, 1, 1),
            (std::vector<std::string>{"Delivery to the gateway: no pod could be checked:",
                                      "not checked: no right (1 pod), on kwok"}));
}

// A gateway's or a node's text is anyone's: it reaches the terminal escaped,
// on one line, cut.
TEST(DeliveryReport, EscapesAndCutsOthersText) {
  const std::string long_text(1000, 'x');
  const std::vector<std::string> lines = installer::DeliveryLines(
      {failing("node\x1b[2J", {{"the export fails", "line one\nline two \x07 " + long_text}})}, 1, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find('\n'), std::string::npos) << lines[1];
  // The escape byte and the bell come out as visible text, while the newline turns into a space.
  EXPECT_NE(lines[1].find("on node\\x1b[2J: line one line two \\a x"), std::string::npos) << lines[1];
  EXPECT_LT(lines[1].size(), 500u);
  EXPECT_TRUE(lines[1].ends_with("...")) << lines[1];
}

TEST(DeliveryReport, AtMostEightCausesAndHowManyMore) {
  std::vector<PodDelivery> pods;
  pods.reserve(11);
  for (int i = 0; i < 11; ++i) {
    // Each cause has its own number, so none merge although the node's name is the same.
    pods.push_back(failing("n", {{"cause " + std::to_string(i), ""}}));
  }
  const std::vector<std::string> lines = installer::DeliveryLines(pods, 11, 1);
  // The heading, eight causes and the closing line make 10; the 11 - 8 = 3 left out are only
  // counted.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back(), "(3 more causes)");
}

}  // namespace
