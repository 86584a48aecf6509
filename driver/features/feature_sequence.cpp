// The order in which the MP start-up programs the features: each step on the BSP and on every AP,
// one AP at a time, so that the S3 table receives the processors' writes in a fixed order.
#include "driver/features/features.h"
#include "driver/mp/mp_services_protocol.h"

// Steps 3 and 4 take the MP services interface as their (unused) argument.
VOID ProgramFeaturesOnAllProcessors(FEATURE_STEP_ON_APS RunOnAps) {
  VOID* MpServices = const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol);
  ProgramMiscEnableFromSettings(MpSystemData);
  RunOnAps(ProgramMiscEnableFromSettings, MpSystemData);
  BuildFeatureSettings(MpSystemData);
  CollectFeatureCapabilities(MpServices);
  RunOnAps(CollectFeatureCapabilities, MpServices);
  RunOnAps(ProgramFeatures, MpServices);
  ProgramFeatures(MpServices);
  ReportMachineChecks();
  ReportS3MsrTableOverflow();
  ReportIgnoredSettings();
}
