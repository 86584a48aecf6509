// The report's view of the processor feature programming: each described processor's final
// feature registers, and the S3 MSR table as the resume path reads it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// Adds "feature_registers" to each entry of the processors section: MSRs 0x3A, 0x1A0, 0x1B and
// 0xE2 (null where the processor lacks one) and CR4, as the processor holds them now.
void AddFeatureRegisters(nlohmann::json& processors, Session& session);

// The S3 MSR table: {apic_id, msr, value} per stored entry in table order, never past the count
// nor past the table's room. Empty before MpSystemData exists.
nlohmann::json S3MsrTableJson();
// The first `count` entries (at most the table's 1024) of an S3 MSR table laid out at `table`.
nlohmann::json MsrTableEntriesJson(const uint8_t* table, uint32_t count);
// Entries the driver could not store for want of room.
uint32_t S3MsrTableLostJson();

// The machine-check banks the driver found holding an error from before the boot, from its status
// codes: {instance, value, uncorrected, bank, status, address, misc} each, in the order sent.
nlohmann::json MachineCheckStatusCodesJson(const Firmware& firmware);

std::string RenderFeatureText(const nlohmann::json& report);

} // namespace sim
