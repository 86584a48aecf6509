// The order in which the MP start-up programs the features: each step on the BSP and on every AP,
// one AP at a time, so that the S3 table receives the processors' writes in a fixed order.
#include "driver/features/features.h"
#include "driver/mp/mp_system_data.h"

namespace {

// No wait event, no time-out, no failed list: the BSP waits until every AP has run the step.
VOID OnAllAps(EFI_MP_SERVICES_PROTOCOL* MpServices, EFI_AP_PROCEDURE Procedure, VOID* Argument) {
  MpServices->StartupAllAPs(MpServices, Procedure, TRUE, nullptr, 0, Argument, nullptr);
}

} // namespace

VOID ProgramFeaturesOnAllProcessors(EFI_MP_SERVICES_PROTOCOL* MpServices) {
  ProgramMiscEnableFromSettings(MpSystemData);
  OnAllAps(MpServices, ProgramMiscEnableFromSettings, MpSystemData);
  BuildFeatureSettings(MpSystemData);
  CollectFeatureCapabilities(MpServices);
  OnAllAps(MpServices, CollectFeatureCapabilities, MpServices);
  OnAllAps(MpServices, ProgramFeatures, MpServices);
  ProgramFeatures(MpServices);
  ReportS3MsrTableOverflow();
}
