/*
 * Holds a Nimbo::NodeId on the heap: copying duplicates the pointed-to id, assignment overwrites
 * it in place, and the destructor deletes it.
 */
#include "Tarn/NodeId.h"

#include "Nimbo/NodeId.h"
#include "Nimbo/ResultCodes.h"

namespace Tarn {

NodeId::NodeId() : id_(new Nimbo::NodeId()), valid_(E_FAIL) {}

NodeId::NodeId(const NodeId& other) : id_(new Nimbo::NodeId(*other.id_)), valid_(E_FAIL) {}

NodeId& NodeId::operator=(const NodeId& other) {
    *id_ = *other.id_;
    return *this;
}

NodeId::~NodeId() { delete id_; }

NodeId::operator Nimbo::NodeId() const { return *id_; }

}  // namespace Tarn
