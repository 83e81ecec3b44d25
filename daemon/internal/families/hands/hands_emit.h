// The family's events, sent through the Node; shared by the family's files, never by others.
#pragma once

#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"

namespace quiv::families {

template <class E>
void HandsFamily::Emit(const typename E::Data& d) {
  if (auto n = n_.lock()) n->Emit<E>(d);
}

}  // namespace quiv::families
