// Module entry. Each deliverable defines its exported records with one line,
//   QOR_MODULE(QORLMF, qorlmf)
// in its entry file, beside its procedure main `int qorlmf()`. That defines
// pcn_QORLMF, mcn_pcns, vi_mcn and mcn_main; every other symbol of the module
// stays hidden.
#pragma once

#include "frame/records.h"
#include "frame/services.h"

#define QOR_EXPORT __attribute__((visibility("default")))

#ifndef QOR_BUILD_NUMBER
#define QOR_BUILD_NUMBER 1
#endif

// Release texts carried by every module of one build.
#define QOR_RELEASE_SHORT "4.10"
#define QOR_RELEASE_LONG "4.10.01Q1B261213"

// Platform hook called by mcn_main; empty on this platform.
extern "C" void himodcn();

// Stores the anchors, calls himodcn and returns image.
const ImageInformation* qor_module_entry(HostControlBlock* gcb, void* pidb,
                                         const ImageInformation* image);

// A procedure control node for the module `lower` (at most 8 characters).
constexpr ProcedureControlNode qor_make_pcn(const char* lower, int (*main)(), uint32_t stamp) {
  ProcedureControlNode node{};
  node.zero0 = 0;
  node.ffff = 0xFFFF;
  node.x400a = 0x400;
  node.x400b = 0x400;
  int i = 0;
  for (; i < 8 && lower[i] != '\0'; ++i) node.name[i] = lower[i];
  for (; i < 8; ++i) node.name[i] = ' ';
  node.zero20 = 0;
  node.main = main;
  node.three = 3;
  node.build = QOR_BUILD_NUMBER;
  node.stamp = stamp;
  node.fifteen = 15;
  return node;
}

// The image information record pointing at the module's node list.
constexpr ImageInformation qor_make_image(ProcedureControlNode* const* pcns, const char* notice) {
  ImageInformation info{};
  const char marker[] = "QOR_Image_Information=";
  for (int i = 0; i < 22; ++i) info.marker[i] = marker[i];
  info.magic = 0xB0BDEBEDu;
  info.eight = 8;
  const char rs[] = QOR_RELEASE_SHORT;
  for (unsigned i = 0; i + 1 < sizeof rs; ++i) info.release_short[i] = rs[i];
  const char rl[] = QOR_RELEASE_LONG;
  for (unsigned i = 0; i + 1 < sizeof rl; ++i) info.release_long[i] = rl[i];
  const char date[] = __DATE__;  // "Mmm dd yyyy", day padded by a blank
  for (unsigned i = 0; i + 1 < sizeof date && i < 11; ++i) info.build_date[i] = date[i];
  info.pcns = pcns;
  info.notice = notice;
  info.version[0] = '0';
  info.version[1] = '0';
  info.version[2] = '1';
  return info;
}

#define QOR_MODULE(UPPER, lower)                                                     \
  extern "C" {                                                                       \
  QOR_EXPORT int lower();                                                            \
  QOR_EXPORT extern ProcedureControlNode pcn_##UPPER;                                \
  QOR_EXPORT extern ProcedureControlNode* const mcn_pcns[2];                         \
  QOR_EXPORT extern const ImageInformation vi_mcn;                                   \
  QOR_EXPORT const ImageInformation* mcn_main(HostControlBlock* gcb, void* pidb);    \
  }                                                                                  \
  static const char qor_module_notice[] = "qor procedure module " #lower;           \
  ProcedureControlNode pcn_##UPPER = qor_make_pcn(#lower, &lower, 0x51u);            \
  ProcedureControlNode* const mcn_pcns[2] = {&pcn_##UPPER, nullptr};                \
  const ImageInformation vi_mcn = qor_make_image(mcn_pcns, qor_module_notice);       \
  const ImageInformation* mcn_main(HostControlBlock* gcb, void* pidb) {              \
    return qor_module_entry(gcb, pidb, &vi_mcn);                                     \
  }
