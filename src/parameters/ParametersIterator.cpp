/*
 * Walks a bag's properties one kind table at a time. The state keeps one cursor per kind table,
 * and `kind` says which cursor is live, with 0 meaning past the end. SeekFrom stands on the first
 * entry of the first non-empty table from a given kind on. Advance steps the live cursor and falls
 * through to the next tables when that cursor runs out. Both copy the entry's name and type into
 * the state, so GetName and GetType return stored strings. VisitKind turns the runtime kind number
 * into a compile-time ValueKind, so each step uses the cursor of the right type.
 */
#include "Tarn/ParametersIterator.h"

#include <stdexcept>
#include <tuple>

#include "parameters/JsonWriter.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace {

// The const iterator of the table holding values of kind K.
template <ValueKind K>
using Cursor = typename Table<typename KindTable<K>::Value>::const_iterator;

template <typename Seq>
struct CursorsOf;
template <int... I>
struct CursorsOf<std::integer_sequence<int, I...>> {
    using Type = std::tuple<Cursor<static_cast<ValueKind>(I + 1)>...>;
};
using Cursors = CursorsOf<std::make_integer_sequence<int, kKindCount>>::Type;

// Calls f(std::integral_constant<ValueKind, K>) for the kind K numbered `kind` (1 to 27).
template <typename F, int... I>
void VisitKindImpl(int kind, F& f, std::integer_sequence<int, I...>) {
    (void)((kind == I + 1
                ? (f(std::integral_constant<ValueKind, static_cast<ValueKind>(I + 1)>{}), true)
                : false) ||
           ...);
}
// A number outside 1 to kKindCount matches no alternative, so f is not called. With kind 0 this
// makes RenderValue write nothing and leaves the flags of Advance and OnEntry false.
template <typename F>
void VisitKind(int kind, F&& f) {
    VisitKindImpl(kind, f, std::make_integer_sequence<int, kKindCount>{});
}

}  // namespace

// Copied member by member by the copy constructor and assignment, so a copy walks the same store
// with its own cursors, name and type.
struct ParametersIteratorState {
    const ParametersImpl* store;
    // 0 for an end iterator, otherwise the kind whose cursor is live. Cursors of other kinds may
    // hold any position and are only read when `kind` selects them.
    int kind = 0;
    ZelUnicodeString name;
    ZelUnicodeString type;
    Cursors cursors;

    template <ValueKind K>
    Cursor<K>& CursorOf() {
        return std::get<static_cast<int>(K) - 1>(cursors);
    }
    template <ValueKind K>
    const Cursor<K>& CursorOf() const {
        return std::get<static_cast<int>(K) - 1>(cursors);
    }
    template <ValueKind K>
    bool AtTableEnd() const {
        return CursorOf<K>() == KindTable<K>::Get(*store).end();
    }

    // Takes name and type from the entry under the cursor of the current kind.
    template <ValueKind K>
    void TakeEntry() {
        // The caller checks AtTableEnd first; dereferencing an end cursor is undefined.
        const auto& entry = *CursorOf<K>();
        name = entry.first;
        if constexpr (K == ValueKind::Object) {
            // A nested bag declared as "Point" reports "Point", and one with an empty object type
            // reports "object".
            type = entry.second->GetObjectType().IsEmpty() ? ZelUnicodeString("object")
                                                           : entry.second->GetObjectType();
        } else if constexpr (K == ValueKind::ObjectArray) {
            ZelUnicodeString element;
            // The element type is looked up by property name, so an array of "Point" elements
            // reports "Point[]".
            store->GetObjectArrayElementType(entry.first, element);
            type = element + "[]";
        } else {
            type = KindName(K);
        }
    }

    // Stands on the first entry of the first non-empty table from kind `from` on.
    void SeekFrom(int from) {
        // Each tried table has its cursor reset to begin, so a skipped empty table leaves its
        // cursor at begin, which equals its end.
        for (int k = from; k <= kKindCount; ++k) {
            bool found = false;
            VisitKind(k, [&](auto kind) {
                constexpr ValueKind K = decltype(kind)::value;
                CursorOf<K>() = KindTable<K>::Get(*store).begin();
                if (!AtTableEnd<K>()) {
                    TakeEntry<K>();
                    found = true;
                }
            });
            if (found) {
                kind = k;
                return;
            }
        }
        // No table from `from` on holds an entry, so the iterator becomes an end iterator.
        kind = 0;
    }

    void Advance() {
        // Advancing an end iterator leaves it an end iterator.
        if (kind < 1 || kind > kKindCount) {
            kind = 0;
            return;
        }
        bool stays = false;
        VisitKind(kind, [&](auto k) {
            constexpr ValueKind K = decltype(k)::value;
            // After the last Int32 entry (kind 7), the cursor reaches end, `stays` stays false and
            // SeekFrom(8) moves on to the Uint32 table.
            if (AtTableEnd<K>()) return;
            ++CursorOf<K>();
            if (!AtTableEnd<K>()) {
                TakeEntry<K>();
                stays = true;
            }
        });
        if (!stays) SeekFrom(kind + 1);
    }

    // True only when the live kind is `wanted` and its cursor stands on an entry.
    bool OnEntry(ValueKind wanted) const {
        if (kind != static_cast<int>(wanted)) return false;
        bool on = false;
        VisitKind(kind, [&](auto k) { on = !AtTableEnd<decltype(k)::value>(); });
        return on;
    }

    void RenderValue(std::string& out) const {
        VisitKind(kind, [&](auto k) {
            constexpr ValueKind K = decltype(k)::value;
            if (!AtTableEnd<K>()) JsonWriter(out).Value(CursorOf<K>()->second);
        });
    }
};

// An AtBegin iterator seeks the first entry; an AtEnd one keeps kind 0.
ParametersIterator::ParametersIterator(const ParametersImpl& store, EMode mode)
    : state_(new ParametersIteratorState()) {
    state_->store = &store;
    if (mode == AtBegin) {
        state_->SeekFrom(1);
    } else {
        // Cursors of an end iterator stand at their tables' ends.
        store.ForEachTable([this](auto k, const auto& table) {
            state_->CursorOf<decltype(k)::value>() = table.end();
        });
    }
}

ParametersIterator::ParametersIterator(const ParametersIterator& other)
    : state_(new ParametersIteratorState(*other.state_)) {}

ParametersIterator& ParametersIterator::operator=(const ParametersIterator& other) {
    if (this != &other) *state_ = *other.state_;
    return *this;
}

ParametersIterator::~ParametersIterator() { delete state_; }

// Iterators over different bags never compare equal. An end iterator equals only another end
// iterator of the same bag, whatever its cursors hold. Otherwise both need the same kind and the
// same cursor position.
bool ParametersIterator::operator==(const ParametersIterator& other) const {
    if (state_->store != other.state_->store) return false;
    if (state_->kind == 0 || other.state_->kind == 0) {
        return state_->kind == other.state_->kind;
    }
    if (state_->kind != other.state_->kind) return false;
    bool same = false;
    VisitKind(state_->kind, [&](auto k) {
        constexpr ValueKind K = decltype(k)::value;
        same = state_->CursorOf<K>() == other.state_->CursorOf<K>();
    });
    return same;
}

ParametersIterator& ParametersIterator::operator++() {
    state_->Advance();
    return *this;
}

// Copies the state before stepping, so the returned iterator still stands on the old entry.
ParametersIterator ParametersIterator::operator++(int) {
    ParametersIterator before(*this);
    state_->Advance();
    return before;
}

const ZelUnicodeString& ParametersIterator::GetName() const { return state_->name; }

const ZelUnicodeString& ParametersIterator::GetType() const { return state_->type; }

long ParametersIterator::GetStringValue(ZelUnicodeString& value) const {
    std::string text;
    // An end iterator yields an empty string; the result code is 0 in every case.
    if (state_->kind != 0) state_->RenderValue(text);
    value = std::move(text);
    return 0;
}

bool ParametersIterator::IsObject() const { return state_->OnEntry(ValueKind::Object); }

bool ParametersIterator::IsObjectArray() const { return state_->OnEntry(ValueKind::ObjectArray); }

// Counts element slots, including null ones.
unsigned int ParametersIterator::GetObjectArraySize() const {
    if (!IsObjectArray()) return 0;
    return static_cast<unsigned int>(
        state_->CursorOf<ValueKind::ObjectArray>()->second.elements.size());
}

ParametersIterator ParametersIterator::ObjectBegin() const {
    // Off an object, ObjectBegin and ObjectEnd return the same end iterator over this bag, so a
    // loop between them runs zero times.
    if (!IsObject()) return ParametersIterator(*state_->store, AtEnd);
    return state_->CursorOf<ValueKind::Object>()->second->Begin();
}

ParametersIterator ParametersIterator::ObjectEnd() const {
    if (!IsObject()) return ParametersIterator(*state_->store, AtEnd);
    return state_->CursorOf<ValueKind::Object>()->second->End();
}

ParametersIterator ParametersIterator::ObjectArrayBegin(unsigned int index) const {
    if (!IsObjectArray()) return ParametersIterator(*state_->store, AtEnd);
    // at() throws std::out_of_range for an index not below GetObjectArraySize().
    const Parameters* element =
        state_->CursorOf<ValueKind::ObjectArray>()->second.elements.at(index);
    // A null slot gives the same end iterator that ObjectArrayEnd gives for that index, so its
    // loop is empty.
    if (element == nullptr) return ParametersIterator(*state_->store, AtEnd);
    return element->Begin();
}

ParametersIterator ParametersIterator::ObjectArrayEnd(unsigned int index) const {
    if (!IsObjectArray()) return ParametersIterator(*state_->store, AtEnd);
    const Parameters* element =
        state_->CursorOf<ValueKind::ObjectArray>()->second.elements.at(index);
    if (element == nullptr) return ParametersIterator(*state_->store, AtEnd);
    return element->End();
}

ParametersIterator Parameters::Begin() const {
    return ParametersIterator(*impl_, ParametersIterator::AtBegin);
}

ParametersIterator Parameters::End() const {
    return ParametersIterator(*impl_, ParametersIterator::AtEnd);
}

}  // namespace Tarn
