// Forced into every driver source of the host build. It places the driver's writable globals in
// sections of their own, so that the simulator can give each power-on the image's initial data, as a
// freshly loaded image has, even when one process boots many machines.
#pragma clang section bss = "driver_bss" data = "driver_data"
