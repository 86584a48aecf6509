// Running the recording procedure on APs through the installed MP services protocol, as another
// driver would, on the BSP.
#include "sim/scenario/mp_services_action.h"

#include <memory>

#include "driver/uefi/guids.h"
#include "sim/scenario/ap_procedures.h"
#include "sim/scenario/mp_action_support.h"
#include "sim/scenario/scenario.h"

namespace sim {
namespace {

// What one action hands the APs, kept alive with its report entry.
struct ProcedureAction {
  ProcedureLog log;
  // Points at the log above, so the struct must keep its address while an AP may use the request.
  RecordingRequest request;
  // Null when the action asks for no wait event.
  std::unique_ptr<WaitEventRecord> wait;
  // Sized before the call and not changed after it, since the driver is given a pointer to its
  // elements.
  std::vector<UINTN> failed_list; // unwritten entries keep kUnwritten
  bool lists_failures = false;
};

// The largest UINTN, which is no processor's number. Zero could not mark an empty entry, because 0
// is a valid processor number.
constexpr UINTN kUnwritten = ~UINTN{0};

// Microseconds the driver or the procedure turns into nanoseconds, which must not wrap.
uint64_t MicrosecondsMember(const nlohmann::json& action, const char* name) {
  // The largest value accepted is 18446744073709551; times 1000 it is 18446744073709551000, just
  // below the 64-bit maximum of 18446744073709551615.
  return NumberMember(action, "", name, 0, UINT64_MAX / 1000);
}

// Keeps the fraction: 1500 ns become 1.5 us.
double Microseconds(uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

// Builds on the heap what the APs will use, because a procedure may still run after the action has
// returned. The timeout is read here just for the detail text; the callers read it again for the
// call itself.
std::shared_ptr<ProcedureAction> Prepare(Firmware& firmware, const nlohmann::json& action,
                                         EFI_MP_SERVICES_PROTOCOL* mp, std::string* detail) {
  auto prepared = std::make_shared<ProcedureAction>();
  std::string procedure = StringMember(action, "", "procedure", "record");
  if (procedure != "record" && procedure != "never_return") {
    throw ScenarioError("procedure", nlohmann::json(procedure).dump() +
                                         " is neither \"record\" nor \"never_return\"");
  }
  uint64_t duration_us = MicrosecondsMember(action, "duration_us");
  // The log's address is final here, as the struct already sits in its shared allocation. The
  // duration goes from microseconds to nanoseconds, so 250 becomes 250000.
  prepared->request = {&prepared->log, mp, duration_us * 1000, procedure == "never_return"};
  *detail = procedure == "record" ? "record " + std::to_string(duration_us) + " us" : procedure;
  *detail += ", timeout " + std::to_string(MicrosecondsMember(action, "timeout_us")) + " us";
  if (BoolMember(action, "", "wait_event", false)) {
    prepared->wait = std::make_unique<WaitEventRecord>();
    // The event must exist before the procedure is started, because the start call takes its
    // handle.
    CreateWaitEvent(firmware.system_table()->BootServices, prepared->wait.get());
    *detail += ", wait event";
  }
  return prepared;
}

// Runs when the report is built, not when the action ends, so it shows the log as it stands by
// then. A run that has not ended gets a null end_us.
nlohmann::json Outcome(const ProcedureAction& prepared) {
  nlohmann::json ran_on = nlohmann::json::array();
  nlohmann::json runs = nlohmann::json::array();
  for (const ProcedureRun& run : prepared.log.runs()) {
    ran_on.push_back(run.processor_number);
    runs.push_back({{"processor", run.processor_number},
                    {"start_us", Microseconds(run.start_ns)},
                    {"end_us", run.end_ns ? nlohmann::json(Microseconds(*run.end_ns))
                                          : nlohmann::json(nullptr)}});
  }
  nlohmann::json outcome = {{"ran_on", ran_on}, {"runs", runs}};
  // startup_this_ap leaves this false, and its entry then has no failed_cpu_list at all, not an
  // empty one.
  if (prepared.lists_failures) {
    nlohmann::json failed = nlohmann::json::array();
    for (UINTN number : prepared.failed_list) {
      if (number != kUnwritten) {
        failed.push_back(number);
      }
    }
    outcome["failed_cpu_list"] = failed;
  }
  if (prepared.wait) {
    outcome["wait_event"] = {
        {"signalled", prepared.wait->signalled},
        {"signalled_at_us", prepared.wait->signalled
                                ? nlohmann::json(Microseconds(prepared.wait->signalled_ns))
                                : nlohmann::json(nullptr)}};
  } else {
    // Null means that no event was asked for; an event that was not signalled shows as an object
    // with signalled false.
    outcome["wait_event"] = nullptr;
  }
  return outcome;
}

// A time-out is marked on the BSP and on every AP whose procedure was still running then.
void MarkTimeout(const char* name, EFI_STATUS status, const ProcedureAction& prepared) {
  // The status is the one the start call returned, so a time-out that strikes after a call with a
  // wait event has returned is not marked here.
  if (status != EFI_TIMEOUT) {
    return;
  }
  LogEvent("timeout", {{"call", name}}, 0);
  for (const ProcedureRun& run : prepared.log.runs()) {
    // Has to be looked at right after the call: a later action may let the run finish, and it
    // would no longer count as running.
    if (!run.end_ns) {
      LogEvent("timeout", {{"call", name}, {"number", run.processor_number}},
               static_cast<int>(run.processor_index));
    }
  }
}

ActionResult Finish(const char* name, EFI_STATUS status, const std::string& detail,
                    std::shared_ptr<ProcedureAction> prepared) {
  MarkTimeout(name, status, *prepared);
  // The closure shares ownership of prepared, so the log, the request and the event record live as
  // long as the report entry, even if an AP is still in the procedure.
  return {name, status, detail, [prepared] { return Outcome(*prepared); }};
}

} // namespace

ActionResult StartupAllApsAction(Firmware& firmware, const nlohmann::json& action) {
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(firmware);
  if (mp == nullptr) {
    return MpServicesNotInstalled("startup_all_aps");
  }
  std::string detail;
  std::shared_ptr<ProcedureAction> prepared = Prepare(firmware, action, mp, &detail);
  bool single_thread = BoolMember(action, "", "single_thread", false);
  if (single_thread) {
    detail += ", single thread";
  }
  UINTN cpus = 0;
  // The other counts are not needed, hence the nulls. If the call fails without writing cpus, it
  // stays 0 and the list below still gets one entry.
  mp->GetGeneralMPInfo(mp, &cpus, nullptr, nullptr, nullptr, nullptr);
  // One entry for each processor but the BSP: 4 processors give 3. With 0 or 1 the list still has
  // one entry, so data() points at real storage.
  prepared->failed_list.assign(cpus > 1 ? cpus - 1 : 1, kUnwritten);
  prepared->lists_failures = true;
  // A null event makes the call blocking: it returns when the APs are done or the timeout ends.
  // With an event it returns once they are started.
  EFI_STATUS status = mp->StartupAllAPs(mp, RecordingProcedure, single_thread ? TRUE : FALSE,
                                        prepared->wait ? prepared->wait->event : nullptr,
                                        MicrosecondsMember(action, "timeout_us"),
                                        &prepared->request, prepared->failed_list.data());
  firmware.DispatchPendingNotifies();
  return Finish("startup_all_aps", status, detail, prepared);
}

ActionResult StartupThisApAction(Firmware& firmware, const nlohmann::json& action) {
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(firmware);
  if (mp == nullptr) {
    return MpServicesNotInstalled("startup_this_ap");
  }
  uint64_t cpu = ScenarioNumber(RequiredMember(action, "", "cpu"), "cpu");
  std::string detail;
  std::shared_ptr<ProcedureAction> prepared = Prepare(firmware, action, mp, &detail);
  // Prepare assigns the text from scratch, so the processor can be put in front only afterwards.
  detail = "processor " + std::to_string(cpu) + ", " + detail;
  EFI_STATUS status = mp->StartupThisAP(
      mp, RecordingProcedure, cpu, prepared->wait ? prepared->wait->event : nullptr,
      MicrosecondsMember(action, "timeout_us"), &prepared->request);
  firmware.DispatchPendingNotifies();
  return Finish("startup_this_ap", status, detail, prepared);
}

} // namespace sim
