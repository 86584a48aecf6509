// The scenario actions switch_bsp, enable_disable_ap and send_ipi and their report entries.
#include <gtest/gtest.h>

#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

using nlohmann::json;

// Feeds JSON action lists to a booted machine with its APs started and checks the resulting report
// entries. RunScenario boots, brings up the processors, runs the list and returns the report's
// entries in list order. One machine carries the whole list, so a switch or disable early on
// decides what later actions may do.
class MpRoleActions : public test::MpServicesFixture {
protected:
  json RunScenario(const std::string& actions) {
    sim::Scenario scenario = test::ScenarioWith(R"({"actions": )" + actions + "}");
    BootScenario(scenario);
    BringUpBooted();
    session_->RunActions();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(session_->errors.empty()) << session_->errors.front();
    return sim::BuildReport(*session_)["actions"];
  }
};

TEST_F(MpRoleActions, EntriesShowTheStatusAndTheBspAfterASwitch) {
  json actions = RunScenario(R"([
    {"do": "switch_bsp", "cpu": 0},
    {"do": "switch_bsp", "cpu": 5, "enable_old_bsp": false},
    {"do": "enable_disable_ap", "cpu": 2, "enable": false, "health": {"flags": 3, "test_status": 9}},
    {"do": "enable_disable_ap", "cpu": 5},
    {"do": "send_ipi", "cpu": 3, "vector": 64, "delivery_mode": 2},
    {"do": "send_ipi", "cpu": 3, "vector": 256},
    {"do": "startup_all_aps"}
  ])");
  ASSERT_EQ(actions.size(), 7u);
  EXPECT_EQ(actions[0]["status"], EFI_INVALID_PARAMETER) << "processor 0 is the BSP";
  EXPECT_EQ(actions[1]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[1]["bsp_number"], 5);
  EXPECT_EQ(actions[1]["bsp_apic_id"], machine().processor(5).apic_id());
  EXPECT_EQ(actions[1]["bsp_flag_on"], json::array({5}));
  EXPECT_EQ(actions[1]["machine_bsp"], 5);
  EXPECT_EQ(actions[2]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[3]["status"], EFI_INVALID_PARAMETER) << "processor 5 is the BSP now";
  EXPECT_EQ(actions[4]["status"], EFI_SUCCESS);
  EXPECT_NE(actions[4]["detail"].get<std::string>().find("not modelled"), std::string::npos)
      << actions[4]["detail"];
  EXPECT_EQ(actions[5]["status"], EFI_INVALID_PARAMETER);
  // Of eight processors, 5 is the BSP, 0 was left disabled by enable_old_bsp false and 2 by the
  // third action, which leaves five.
  EXPECT_EQ(actions[6]["ran_on"], json::array({1, 3, 4, 6, 7}))
      << "the old BSP and processor 2 are disabled";
}

TEST_F(MpRoleActions, ANumberIsRequired) {
  sim::Scenario scenario =
      test::ScenarioWith(R"({"actions": [{"do": "switch_bsp", "enable_old_bsp": true}]})");
  BootScenario(scenario);
  BringUpBooted();
  try {
    session_->RunActions();
    // Reached only if nothing was thrown; without it a silently accepted action would pass.
    ADD_FAILURE() << "a switch_bsp without cpu was run";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("action.cpu"), std::string::npos) << error.what();
  }
  EXPECT_EQ(MpBspNumber(), 0u);
}

} // namespace
