// The module side of loading: mcn_main stores the host's anchors and hands
// back the image record (see frame/module.h for the exported records).
#include "frame/module.h"

extern "C" void himodcn() {}

const ImageInformation* qor_module_entry(HostControlBlock* gcb, void* pidb,
                                         const ImageInformation* image) {
  v_global_gcb_anchor = gcb;
  v_global_pidb_anchor = pidb;
  himodcn();
  return image;
}
