// Structure-located hosts: the worm is a PE program of its own that carries
// its victim inside its structure, as its first resource, as a resource of a
// known name, after the raw data of its last section (once or in nested
// layers), or at a place its entry-point code names. Each member finds the
// host through the locators of pe_locators.h, checks its "MZ" and cuts the
// worm away.
#pragma once
#include <cstdint>

#include "disinfect/frame.h"

namespace kv::disinfect {

int32_t DisinfectFirstResource(const DisinfectContext& context);
int32_t DisinfectNamedResourceHost(const DisinfectContext& context);  // the resource "MAINLY"
int32_t DisinfectHeadResourceHost(const DisinfectContext& context);   // the resource "HEAD"
int32_t DisinfectOverlayHost(const DisinfectContext& context);
int32_t DisinfectLayeredOverlay(const DisinfectContext& context);
int32_t DisinfectEntryCodePointer(const DisinfectContext& context);
int32_t DisinfectEntryKeyedOverlay(const DisinfectContext& context);

}  // namespace kv::disinfect
