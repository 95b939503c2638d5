// The record types the service rows of host/services.def name in their
// signatures, declared once for the headers that expand that table (the
// modules' call stubs and the host's service directory).
#pragma once

extern "C" {
struct OtbArgument;
struct CmpSymbol;
struct CmpList;
struct CmpDeriv;
struct CmpInitBlock;
struct GrammarTables;
struct OptionSlot;
struct GraphEnvironment;
struct GraphSymbol;
struct GraphPattern;
struct GraphTextBlock;
struct GraphMarkerList;
struct GraphLineList;
struct GraphBlankRequest;
struct AnnotateRequest;
}
