// Table rows print as their name in test listings, not as their bytes (which would also
// show passwords of the rows).
#pragma once

#include <ostream>

namespace qmh::phone::testing {

template <class Row>
  requires requires(const Row& r) { r.name; }
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

}  // namespace qmh::phone::testing
