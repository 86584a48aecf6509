// Globals of the feature programming.
#include "driver/features/features.h"

UINT64 FeatureCapabilityMask = 0;
UINT64 FeatureSettingMask = 0;
BOOLEAN FeatureLockRequest = FALSE;
UINT32 CStateLimit = 0;
volatile UINT8 FeatureCapabilityLock = 0;
