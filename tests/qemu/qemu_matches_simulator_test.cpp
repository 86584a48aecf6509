// The image booted on QEMU and the same sequence run in the simulator on a scenario that mirrors
// the QEMU machine (qemu/qemu_machine.json, with QEMU's processor count, CPUID leaves, TSC rate and
// bus ratio) must report the same, on two processor counts: the entry's status and its status codes
// in order with their instances and extended data, the BSP's APIC ID, the result of each
// SetMemoryAttributes call the platform made, the GCD map after the entry's refresh, and the BSP's
// MTRR registers after the entry and after each of those calls, the processors the MP start-up
// counts with their APIC IDs and the status codes it sends, the Data Hub records it logs, the
// variables written, the OS hand-off (the parking page, the
// status codes sent meanwhile, SmramCpuNvs and the hand-off buffer's layout), and the report of the
// invalid opcode the platform raises last. Where they differ, one of the two models is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/gcd_map.h"
#include "sim/firmware/guid_string.h"
#include "sim/report/report.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

using nlohmann::json;

// The comparison runs on these machines, each booted once on QEMU.
constexpr unsigned QemuProcessorCounts[] = {2, 4};
constexpr uint64_t SimulatedMemoryStart = 0x10000; // where the simulator's memory begins
constexpr uint32_t MsrDefType = 0x2FF;
constexpr uint32_t MsrPhysBase0 = 0x200;
const uint32_t FixedMsrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                              0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

uint64_t Number(const json& Value) {
  return Value.is_string() ? std::stoull(Value.get<std::string>(), nullptr, 0)
                           : Value.get<uint64_t>();
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

bool FileExists(const std::string& Path) {
  return !Path.empty() && access(Path.c_str(), R_OK) == 0;
}

// Boots QEMU through qemu/boot.sh and returns the log's lines.
std::vector<json> BootQemu(const std::string& Log, unsigned Processors) {
  std::string Command = "QEMU_PLATFORM='" + std::string(QEMU_PLATFORM_PATH) +
                        "' QEMU_DRIVER_IMAGE='" + std::string(EFI_IMAGE_PATH) + "' " +
                        std::string(SOURCE_DIR) + "/qemu/boot.sh " + std::to_string(Processors) +
                        " '" + Log + "' 120 2>&1";
  int Status = std::system(Command.c_str());
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the QEMU boot failed: " << Log;
  std::vector<json> Lines;
  std::ifstream In(Log);
  std::string Text;
  while (std::getline(In, Text)) {
    json Line = json::parse(Text, nullptr, false);
    if (!Line.is_discarded() && Line.is_object()) {
      Lines.push_back(Line);
    }
  }
  return Lines;
}

std::vector<json> OfKind(const std::vector<json>& Lines, const std::string& Kind) {
  std::vector<json> Found;
  for (const json& Line : Lines) {
    if (Line.value("kind", "") == Kind) {
      Found.push_back(Line);
    }
  }
  return Found;
}

// A status code as both sides can tell it: type, value, instance, and the extended data's type and
// bytes after its header (the platform logs no bytes of an exception context).
struct Code {
  uint32_t Type, Value, Instance;
  std::string DataType, Data;
  bool operator==(const Code&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const Code& C) {
  return Out << "{type " << Hex(C.Type) << ", value " << Hex(C.Value) << ", instance " << C.Instance
             << ", data " << C.DataType << " " << C.Data << "}";
}

Code LoggedCode(const json& Line) {
  return {uint32_t(Number(Line["type"])), uint32_t(Number(Line["value"])),
          uint32_t(Number(Line["instance"])), Line.value("data_type", ""), Line.value("data", "")};
}

std::string HexBytes(const uint8_t* Bytes, size_t Size) {
  std::string Text;
  char Pair[3];
  for (size_t Index = 0; Index < Size; Index++) {
    std::snprintf(Pair, sizeof Pair, "%02x", Bytes[Index]);
    Text += Pair;
  }
  return Text;
}

constexpr size_t StatusCodeDataTypeOffset = 4; // after HeaderSize and Size
const std::string ExceptionDataType = "3BC2BD12-AD2E-11D5-87DD-00062945C3B9";

Code SimulatedCode(const sim::RecordedStatusCode& Recorded) {
  Code C{Recorded.type, Recorded.value, Recorded.instance, "", ""};
  if (Recorded.data.size() >= StatusCodeDataTypeOffset + sizeof(EFI_GUID)) {
    uint16_t HeaderSize = 0, Size = 0;
    std::memcpy(&HeaderSize, Recorded.data.data(), 2);
    std::memcpy(&Size, Recorded.data.data() + 2, 2);
    EFI_GUID Type;
    std::memcpy(&Type, Recorded.data.data() + StatusCodeDataTypeOffset, sizeof Type);
    C.DataType = sim::GuidToString(Type);
    if (C.DataType != ExceptionDataType && size_t(HeaderSize) + Size <= Recorded.data.size()) {
      C.Data = HexBytes(Recorded.data.data() + HeaderSize, Size);
    }
  }
  return C;
}

std::vector<Code> SimulatedCodes(const std::vector<sim::RecordedStatusCode>& Recorded,
                                 size_t From = 0, size_t To = SIZE_MAX) {
  std::vector<Code> Codes;
  for (size_t Index = From; Index < Recorded.size() && Index < To; Index++) {
    Codes.push_back(SimulatedCode(Recorded[Index]));
  }
  return Codes;
}

// The status codes sent during the entry: those before the platform's "entry" line.
std::vector<Code> EntryStatusCodes(const std::vector<json>& Lines) {
  std::vector<Code> Codes;
  for (const json& Line : Lines) {
    const std::string Kind = Line.value("kind", "");
    if (Kind == "entry") {
      break;
    }
    if (Kind == "status_code") {
      Codes.push_back(LoggedCode(Line));
    }
  }
  return Codes;
}

// The status codes logged after the first line that opens the span and before the first later
// line of kind Closing.
template <typename Opens>
std::vector<Code> StatusCodesBetween(const std::vector<json>& Lines, Opens OpensSpan,
                                     const std::string& Closing) {
  std::vector<Code> Codes;
  bool Inside = false;
  for (const json& Line : Lines) {
    const std::string Kind = Line.value("kind", "");
    if (Inside && Kind == Closing) {
      break;
    }
    if (Inside && Kind == "status_code") {
      Codes.push_back(LoggedCode(Line));
    }
    Inside |= OpensSpan(Line);
  }
  return Codes;
}

// The status codes the multiprocessor start-up sent: those after the platform's "entry" line and
// before its first line about the processors the MP services report.
std::vector<Code> StartupStatusCodes(const std::vector<json>& Lines) {
  return StatusCodesBetween(
      Lines, [](const json& Line) { return Line.value("kind", "") == "entry"; }, "mp_processor");
}

// The status codes the OS hand-off sent: those after the platform's last check before it installs
// the trigger and before its "handoff" line, written when the installation returned.
std::vector<Code> HandOffStatusCodes(const std::vector<json>& Lines) {
  return StatusCodesBetween(
      Lines,
      [](const json& Line) {
        return Line.value("name", "") == "handoff_no_smram_cpu_nvs_before_the_trigger";
      },
      "handoff");
}

// The last SetVariable of SmramCpuNvs in QEMU's log: attributes and data.
json LoggedSmramCpuNvs(const std::vector<json>& Lines) {
  json Found;
  for (const json& Line : OfKind(Lines, "variable")) {
    if (Line.value("name", "") == "SmramCpuNvs") {
      Found = Line;
    }
  }
  return Found;
}

// The RAM the boot loader reported (its top depends on what the BIOS keeps for itself), from
// 0x10000 up, where the simulator's memory begins.
json RamOf(const std::vector<json>& MemoryLines) {
  json Ranges = json::array();
  for (const json& Line : MemoryLines) {
    uint64_t Base = Number(Line["base"]), End = Base + Number(Line["length"]);
    End &= ~uint64_t(0xFFF);
    Base = Base < SimulatedMemoryStart ? SimulatedMemoryStart : (Base + 0xFFF) & ~uint64_t(0xFFF);
    if (Number(Line["type"]) == 1 && End > Base) {
      Ranges.push_back({{"base", Hex(Base)}, {"length", Hex(End - Base)}});
    }
  }
  return Ranges;
}

// QEMU's CPUID leaves as the profile's overrides, but for the leaves that hold each processor's
// APIC ID (1 and 0xB): the simulator derives those from the topology, processor by processor.
json QemuCpuid(const std::vector<json>& Lines) {
  json Leaves = json::object();
  for (const json& Line : OfKind(Lines, "cpuid")) {
    uint64_t Leaf = Number(Line["leaf"]), SubLeaf = Number(Line["subleaf"]);
    if (Leaf == 1 || Leaf == 0xB) {
      continue;
    }
    Leaves[std::to_string(Leaf) + "." + std::to_string(SubLeaf)] = {Line["eax"], Line["ebx"],
                                                                    Line["ecx"], Line["edx"]};
  }
  return Leaves;
}

json MirrorScenario(unsigned Processors, const std::vector<json>& Lines,
                    const std::vector<json>& Calls, size_t CallCount) {
  std::ifstream In(std::string(SOURCE_DIR) + "/qemu/qemu_machine.json");
  json Scenario = json::parse(In);
  Scenario["machine"]["memory"] = RamOf(OfKind(Lines, "memory"));
  Scenario["machine"]["profile"]["cpuid"] = QemuCpuid(Lines);
  // The time-stamp counter's rate as the platform calibrated it, and the bus ratio the processor
  // reports: the processor records derive their frequencies from the two.
  Scenario["machine"]["tsc_hz"] =
      Number(OfKind(Lines, "tsc").at(0)["ticks_per_microsecond"]) * 1000000;
  Scenario["machine"]["profile"]["msrs"]["0x198"] = OfKind(Lines, "processor").at(0)["perf_status"];
  Scenario["machine"]["topology"]["cores_per_package"] = Processors;
  Scenario["platform"]["platform_cpu_info"]["fields"]["LogicalCount"] = Processors;
  Scenario["platform"]["platform_cpu_info"]["fields"]["CoreCount"] = Processors;
  Scenario["platform"]["protocol"]["processor_counts"] = {Processors, 1, 1, 1};
  json Actions = json::array();
  for (size_t Index = 0; Index < CallCount; Index++) {
    Actions.push_back({{"do", "set_memory_attributes"},
                       {"base", Calls[Index]["base"]},
                       {"length", Calls[Index]["length"]},
                       {"attributes", Calls[Index]["attributes"]}});
  }
  Scenario["actions"] = Actions;
  // The platform makes its SetMemoryAttributes calls before it installs the memory test protocol
  // that starts the APs, so the mirror runs them on the BSP alone as well.
  Scenario["firmware"]["memory_test"] = "never";
  return Scenario;
}

// The BSP's MTRRs in the simulator, laid out as the platform logs them (numbers in hex).
json SimulatedMtrrs(sim::Session& Session, unsigned PairCount) {
  sim::Processor& Bsp = Session.machine().processor(0);
  auto Read = [&](uint32_t Index) { return Hex(Bsp.Msr(Index).value_or(0)); };
  json Fixed = json::array(), Base = json::array(), Mask = json::array();
  for (uint32_t Msr : FixedMsrs) {
    Fixed.push_back(Read(Msr));
  }
  for (unsigned Pair = 0; Pair < PairCount; Pair++) {
    Base.push_back(Read(MsrPhysBase0 + 2 * Pair));
    Mask.push_back(Read(MsrPhysBase0 + 2 * Pair + 1));
  }
  return {{"def_type", Read(MsrDefType)}, {"fixed", Fixed}, {"base", Base}, {"mask", Mask}};
}

json LoggedMtrrs(const json& Line) {
  json Numbers = json::object();
  Numbers["def_type"] = Hex(Number(Line["def_type"]));
  for (const char* Name : {"fixed", "base", "mask"}) {
    json Values = json::array();
    for (const json& Value : Line[Name]) {
      Values.push_back(Hex(Number(Value)));
    }
    Numbers[Name] = Values;
  }
  return Numbers;
}

// The descriptors from 0x10000 up, where both machines have the same RAM and devices (the
// simulator's memory starts there, QEMU's at 0): base, length, type, capabilities and attributes
// in hex.
json GcdFromSimulatedMemoryStart(const std::vector<json>& Descriptors) {
  json Map = json::array();
  for (const json& D : Descriptors) {
    uint64_t Base = D["base"], Length = D["length"];
    if (Base + Length <= SimulatedMemoryStart) {
      continue;
    }
    if (Base < SimulatedMemoryStart) {
      Length -= SimulatedMemoryStart - Base;
      Base = SimulatedMemoryStart;
    }
    Map.push_back(
        {Hex(Base), Hex(Length), D["type"], Hex(D["capabilities"]), Hex(D["attributes"])});
  }
  return Map;
}

std::vector<json> LoggedGcd(const std::vector<json>& Lines) {
  std::vector<json> Descriptors;
  for (const json& Line : OfKind(Lines, "gcd")) {
    Descriptors.push_back({{"base", Number(Line["base"])},
                           {"length", Number(Line["length"])},
                           {"type", Number(Line["type"])},
                           {"capabilities", Number(Line["capabilities"])},
                           {"attributes", Number(Line["attributes"])}});
  }
  return Descriptors;
}

std::vector<json> SimulatedGcd(sim::Session& Session) {
  std::vector<json> Descriptors;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& D : Session.firmware().gcd().descriptors()) {
    Descriptors.push_back({{"base", D.BaseAddress},
                           {"length", D.Length},
                           {"type", uint64_t(D.GcdMemoryType)},
                           {"capabilities", D.Capabilities},
                           {"attributes", D.Attributes}});
  }
  return Descriptors;
}

constexpr size_t ExceptionContextOffset = 24; // in the exception report's extended data
constexpr size_t ContextRipOffset = 0x2A0;

uint64_t ReportedRip(const std::vector<uint8_t>& Data) {
  uint64_t Rip = 0;
  if (Data.size() >= ExceptionContextOffset + ContextRipOffset + 8) {
    std::memcpy(&Rip, Data.data() + ExceptionContextOffset + ContextRipOffset, 8);
  }
  return Rip;
}

// The Data Hub records as the platform logs them: record GUID, class and bytes (each record's own
// header gives its type, instance and sub-instance).
// The processor records of the current core and bus frequency hold what the driver measured (its
// 3 ms measurement of the time-stamp counter). On QEMU the counter runs on while the host does not
// run QEMU's thread, so a measurement can come out long, never short: QEMU's value must be at least
// the simulator's (which measures the rate the platform calibrated) less 2 %. Every other byte is
// compared as it is.
const std::string ProcessorSubclass = "26FDEB7E-B8AF-4CCF-AA97-02633CE48CA7";
constexpr size_t RecordTypeOffset = 12, RecordDataOffset = 16;

bool MeasuredFrequency(const std::string& Guid, const std::vector<uint8_t>& Bytes) {
  uint32_t Type = 0;
  if (Guid != ProcessorSubclass || Bytes.size() < RecordDataOffset + 4) {
    return false;
  }
  std::memcpy(&Type, Bytes.data() + RecordTypeOffset, 4);
  return Type == 1 || Type == 2;
}

std::vector<uint8_t> BytesOf(const std::string& Hex) {
  std::vector<uint8_t> Bytes;
  for (size_t Index = 0; Index + 1 < Hex.size(); Index += 2) {
    Bytes.push_back(uint8_t(std::stoul(Hex.substr(Index, 2), nullptr, 16)));
  }
  return Bytes;
}

// A record as compared: GUID, class and bytes, with a measured frequency's value taken out and
// returned apart.
json ComparedRecord(const std::string& Guid, uint64_t Class, std::vector<uint8_t> Bytes,
                    std::vector<uint16_t>& Frequencies) {
  if (MeasuredFrequency(Guid, Bytes)) {
    uint16_t Value = 0;
    std::memcpy(&Value, Bytes.data() + RecordDataOffset, 2);
    Frequencies.push_back(Value);
    Bytes[RecordDataOffset] = Bytes[RecordDataOffset + 1] = 0;
  }
  return {Guid, Hex(Class), HexBytes(Bytes.data(), Bytes.size())};
}

struct DataHubRecords {
  json Records = json::array();
  std::vector<uint16_t> Frequencies; // the measured values, in MHz, in record order
};

DataHubRecords LoggedDataHub(const std::vector<json>& Lines) {
  DataHubRecords Hub;
  for (const json& Line : OfKind(Lines, "data_hub")) {
    Hub.Records.push_back(ComparedRecord(Line["record_guid"], Number(Line["class"]),
                                         BytesOf(Line["data"]), Hub.Frequencies));
  }
  return Hub;
}

DataHubRecords SimulatedDataHub(sim::Session& Session) {
  DataHubRecords Hub;
  for (const sim::RecordedDataHubEntry& Entry : Session.firmware().data_hub) {
    Hub.Records.push_back(ComparedRecord(sim::GuidToString(Entry.record_guid), Entry.record_class,
                                         Entry.data, Hub.Frequencies));
  }
  return Hub;
}

void ExpectSameRecords(const DataHubRecords& Simulated, const DataHubRecords& Logged) {
  EXPECT_EQ(Simulated.Records, Logged.Records) << "the Data Hub records, in order";
  ASSERT_EQ(Simulated.Frequencies.size(), Logged.Frequencies.size());
  for (size_t Index = 0; Index < Logged.Frequencies.size(); Index++) {
    EXPECT_GE(Logged.Frequencies[Index], Simulated.Frequencies[Index] * 0.98)
        << "measured frequency " << Index << " (MHz)";
  }
}

// The variables the driver wrote, by name and vendor: attributes and size, and the bytes of those
// that hold no address (an address names memory the two machines hand out differently).
json LoggedVariables(const std::vector<json>& Lines) {
  json Written = json::object();
  for (const json& Line : OfKind(Lines, "variable")) {
    const std::string Key = Line["guid"].get<std::string>() + ":" + Line["name"].get<std::string>();
    Written[Key] = {Hex(Number(Line["attributes"])), Line["data"].get<std::string>().size() / 2};
  }
  return Written;
}

json SimulatedVariables(sim::Session& Session) {
  json Written = json::object();
  for (const auto& [Key, Variable] : Session.firmware().variables) {
    Written[Key] = {Hex(Variable.attributes), Variable.data.size()};
  }
  return Written;
}

class QemuMatchesSimulator : public testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Processors, QemuMatchesSimulator, testing::ValuesIn(QemuProcessorCounts));

TEST_P(QemuMatchesSimulator, EntryGcdMapMtrrsRecordsAndExceptionReport) {
  const unsigned QemuProcessors = GetParam();
  if (!FileExists(QEMU_PLATFORM_PATH) || !FileExists(EFI_IMAGE_PATH) ||
      std::system("command -v qemu-system-x86_64 >/dev/null") != 0) {
    GTEST_SKIP() << "QEMU, the platform image or the driver image is not there (the QEMU "
                    "comparison runs in the build without sanitizers)";
  }
  const std::string Log = testing::TempDir() + "/qemu_vs_sim_" + std::to_string(getpid()) + "_" +
                          std::to_string(QemuProcessors) + ".log";
  const std::vector<json> Lines = BootQemu(Log, QemuProcessors);
  const std::vector<json> Boot = OfKind(Lines, "boot");
  const std::vector<json> Entry = OfKind(Lines, "entry");
  const std::vector<json> Calls = OfKind(Lines, "set_memory_attributes");
  const std::vector<json> Mtrrs = OfKind(Lines, "mtrrs");
  ASSERT_EQ(Boot.size(), 1u) << Log;
  ASSERT_EQ(Entry.size(), 1u) << Log;
  ASSERT_FALSE(Calls.empty()) << Log;
  ASSERT_EQ(Mtrrs.size(), Calls.size() + 1) << "one MTRR line after the entry and one per call";
  const unsigned Processors = unsigned(Boot[0]["processors"].get<uint64_t>());
  EXPECT_EQ(Processors, QemuProcessors);

  for (size_t CallCount = 0; CallCount <= Calls.size(); CallCount++) {
    SCOPED_TRACE("after " + std::to_string(CallCount) + " SetMemoryAttributes calls");
    sim::Session Session(sim::LoadScenario(MirrorScenario(Processors, Lines, Calls, CallCount)));
    EFI_STATUS Status = Session.Boot();
    Session.RunActions();
    EXPECT_TRUE(Session.errors.empty()) << Session.errors.front();
    if (CallCount == 0) {
      EXPECT_EQ(Status, Number(Entry[0]["status"]));
      EXPECT_EQ(SimulatedCodes(Session.firmware().status_codes), EntryStatusCodes(Lines));
      EXPECT_EQ(Session.machine().processor(0).apic_id(),
                Number(OfKind(Lines, "status_code").front()["apic_id"]));
      EXPECT_EQ(GcdFromSimulatedMemoryStart(SimulatedGcd(Session)),
                GcdFromSimulatedMemoryStart(LoggedGcd(Lines)))
          << "the GCD map after the entry's refresh";
    } else {
      ASSERT_EQ(Session.action_results.size(), CallCount);
      EXPECT_EQ(Session.action_results.back().status, Number(Calls[CallCount - 1]["status"]));
    }
    const json Logged = LoggedMtrrs(Mtrrs[CallCount]);
    EXPECT_EQ(SimulatedMtrrs(Session, unsigned(Logged["base"].size())), Logged)
        << "QEMU's MTRR line: " << Mtrrs[CallCount].dump();
  }

  // After its memory-attribute calls the platform installs the memory test protocol, which starts
  // the APs: both machines must then count the same processors, with the same APIC IDs in the same
  // order, and send the same status codes while they start them (one powered-on machine at a time).
  {
    json MpScenario = MirrorScenario(Processors, Lines, Calls, Calls.size());
    MpScenario["actions"].push_back({{"do", "install_memory_test"}});
    sim::Session MpSession(sim::LoadScenario(MpScenario));
    MpSession.Boot();
    MpSession.RunActions();
    EXPECT_TRUE(MpSession.errors.empty()) << MpSession.errors.front();
    const size_t EntryCodeCount = EntryStatusCodes(Lines).size();
    const auto& Recorded = MpSession.firmware().status_codes;
    EXPECT_EQ(SimulatedCodes(Recorded, EntryCodeCount), StartupStatusCodes(Lines));
    ExpectSameRecords(SimulatedDataHub(MpSession), LoggedDataHub(Lines));
    const json Mp = sim::BuildReport(MpSession)["mp"];
    const std::vector<json> Logged = OfKind(Lines, "mp_processor");
    ASSERT_EQ(Mp["number_of_cpus"], Logged.size()) << Log;
    for (size_t Cpu = 0; Cpu < Logged.size(); Cpu++) {
      EXPECT_EQ(Mp["processors"][Cpu]["apic_id"], Logged[Cpu]["apic_id"]) << "processor " << Cpu;
      EXPECT_EQ(Mp["processors"][Cpu]["enabled"], Logged[Cpu]["enabled"]) << "processor " << Cpu;
    }

    // The platform installs the hand-off trigger while every AP is idle; so does the mirror.
    const size_t CodesBeforeHandOff = Recorded.size();
    ASSERT_NE(S3Structure, nullptr);
    const uint64_t SimulatedBootBuffer = S3Structure->StartupVector;
    uint64_t Trigger = 0;
    ASSERT_EQ(MpSession.firmware().InstallProtocol(HandOffTriggerProtocolGuid, &Trigger),
              EFI_SUCCESS);
    EXPECT_TRUE(MpSession.errors.empty()) << MpSession.errors.front();
    EXPECT_EQ(SimulatedCodes(Recorded, CodesBeforeHandOff), HandOffStatusCodes(Lines))
        << "status codes of the hand-off";
    EXPECT_EQ(SimulatedVariables(MpSession), LoggedVariables(Lines))
        << "the variables written, with their attributes and sizes";
    const std::vector<json> Parking = OfKind(Lines, "handoff_parking_page");
    ASSERT_EQ(Parking.size(), 1u) << Log;
    EXPECT_EQ(Hex(S3Structure->StartupVector), Hex(Number(Parking[0]["address"])))
        << "the parking page";
    EXPECT_EQ(Hex(SimulatedBootBuffer), Hex(Number(Parking[0]["boot_wake_up_buffer"])))
        << "the boot-time wake-up buffer";
    // Neither has an SMM side: neither writes SmramCpuNvs.
    EXPECT_TRUE(LoggedSmramCpuNvs(Lines).is_null()) << Log;
    EXPECT_EQ(
        MpSession.firmware().variables.count(sim::VariableKey(SmramCpuDataGuid, "SmramCpuNvs")),
        0u);
  }

  // The platform's last step: an invalid opcode on the BSP, reported by the default handler. An
  // exception on an AP among the multiprocessor checks may come before it.
  const std::vector<json> Exceptions = OfKind(Lines, "exception");
  const std::vector<json> Codes = OfKind(Lines, "status_code");
  ASSERT_FALSE(Exceptions.empty()) << Log;
  const json& BspException = Exceptions.back();
  json Scenario = MirrorScenario(Processors, Lines, Calls, Calls.size());
  Scenario["actions"].push_back({{"do", "interrupt"},
                                 {"cpu", 0},
                                 {"vector", BspException["vector"]},
                                 {"rip", BspException["rip"]}});
  sim::Session Session(sim::LoadScenario(Scenario));
  Session.Boot();
  Session.RunActions();
  ASSERT_FALSE(Session.firmware().status_codes.empty());
  const sim::RecordedStatusCode& Report = Session.firmware().status_codes.back();
  EXPECT_EQ(Hex(Report.type), Hex(Number(Codes.back()["type"])));
  EXPECT_EQ(Hex(Report.value), Hex(Number(Codes.back()["value"])));
  // Both firmwares hold HeaderSize + Size bytes of the report: the data size is all but the header.
  EXPECT_EQ(Report.data.size() - sizeof(EFI_STATUS_CODE_DATA), Number(Codes.back()["data_size"]));
  EXPECT_EQ(Hex(ReportedRip(Report.data)), Hex(Number(BspException["rip"])));
}

} // namespace
