// Every mutable global of the processor information records, each with who writes it and when;
// what it holds is said where it is declared. The host build force-includes
// sim/driver_sections.h into every driver source, which places these in sections the simulator
// restores at each power-on.
#include "driver/records/subclass_records.h"

// The header of every processor record, from the image; LogProcessorRecords on the BSP sets its
// instance at the start of each processor's series, when the MP start-up logs the records.
EFI_SUBCLASS_TYPE1_HEADER ProcessorRecordHeader = {SubclassRecordVersion,
                                                   sizeof(EFI_SUBCLASS_TYPE1_HEADER), 0,
                                                   EFI_SUBCLASS_INSTANCE_NON_APPLICABLE, 0};
// LogCacheRecords on the BSP, one count for each cache it describes; zero in the image and never
// reset.
UINT16 CacheInstanceCounter[CacheLevelCount];
