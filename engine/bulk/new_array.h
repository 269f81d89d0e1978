// Arrays of uninitialised elements for the bulk index build; running out of memory is
// fatal ERR_NO_MEMORY, as everywhere in the engine.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "errors/errors.h"

template <typename T>
std::unique_ptr<T[]> new_array(std::size_t n) {
  std::unique_ptr<T[]> array(new (std::nothrow) T[n]);
  if (!array) fatal_error(ERR_NO_MEMORY);
  return array;
}
