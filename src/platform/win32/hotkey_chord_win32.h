/*
 * Turns a chord's modifiers into the MOD_ bits RegisterHotKey takes: ctrl with shift gives
 * MOD_CONTROL | MOD_SHIFT, none of the four gives 0.
 */
#pragma once
// The chord's modifiers as the Win32 flags.
#include <windows.h>

#include "platform/hotkey_chord.h"

namespace nalfor::platform::win32 {

inline UINT modifier_flags(Modifiers modifiers) {
  UINT flags = 0;
  if (has(modifiers, Modifiers::alt)) flags |= MOD_ALT;
  if (has(modifiers, Modifiers::ctrl)) flags |= MOD_CONTROL;
  if (has(modifiers, Modifiers::shift)) flags |= MOD_SHIFT;
  if (has(modifiers, Modifiers::win)) flags |= MOD_WIN;
  return flags;
}

}  // namespace nalfor::platform::win32
