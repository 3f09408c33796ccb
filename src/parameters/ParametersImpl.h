// ParametersImpl: the storage behind a Parameters handle.
//
// One ordered table per value kind, keyed by property name; the tables are independent, so one
// name may live in several of them. Nested bags and object-array elements are owned here. The
// registry pointer and the defaults link are not owned.
#ifndef TARN_SRC_PARAMETERS_PARAMETERSIMPL_H_
#define TARN_SRC_PARAMETERS_PARAMETERSIMPL_H_

#include <cstddef>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "Nimbo/Binary.h"
#include "Tarn/Parameters.h"
#include "ZelUnicodeString.h"
#include "parameters/ValueKind.h"

namespace Tarn {

class TypesImpl;

// The elements of an object-array property; each element is owned. A slot may hold null when a
// caller appended one; every reader treats such a slot as absent.
class ObjectArray {
public:
    ObjectArray() = default;
    ObjectArray(ObjectArray&& other) noexcept : elements(std::move(other.elements)) {}
    ObjectArray& operator=(ObjectArray&& other) noexcept {
        if (this != &other) {
            Clear();
            elements = std::move(other.elements);
        }
        return *this;
    }
    ObjectArray(const ObjectArray&) = delete;
    ObjectArray& operator=(const ObjectArray&) = delete;
    ~ObjectArray() { Clear(); }

    void Clear();

    std::vector<Parameters*> elements;
};

// An ordered table of properties keyed by name, its storage made when the first entry goes in:
// most bags use a few of their kind tables, and an unused one costs a pointer. Until then the
// table reads through one shared empty map that nothing ever writes, so that lookups and walks
// take no branch of their own; emptying keeps what was made. The maps of tables that go away are
// kept, empty, for the next tables made on the same thread (a few per kind), so that a bag built
// and dropped per message costs no allocation of its own for each kind it uses.
template <typename T>
class Table {
public:
    using Map = std::map<ZelUnicodeString, T>;
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    Table() : map_(Shared()) {}
    ~Table() { Release(); }
    Table(Table&& other) noexcept : map_(other.map_) { other.map_ = Shared(); }
    Table& operator=(Table&& other) noexcept {
        if (this != &other) {
            Release();
            map_ = other.map_;
            other.map_ = Shared();
        }
        return *this;
    }
    Table(const Table& other) : map_(other.empty() ? Shared() : new Map(*other.map_)) {}
    Table& operator=(const Table& other) {
        if (this == &other) return *this;
        if (other.empty()) {
            clear();
        } else {
            Made() = *other.map_;
        }
        return *this;
    }

    bool empty() const { return map_->empty(); }
    std::size_t size() const { return map_->size(); }

    iterator begin() { return map_->begin(); }
    iterator end() { return map_->end(); }
    const_iterator begin() const { return map_->begin(); }
    const_iterator end() const { return map_->end(); }

    iterator find(const key_type& key) { return map_->find(key); }
    const_iterator find(const key_type& key) const { return map_->find(key); }
    std::size_t count(const key_type& key) const { return map_->count(key); }

    // The shared map is never written, not even by a clear or an erase that finds nothing.
    void clear() {
        if (map_ != Shared()) map_->clear();
    }
    std::size_t erase(const key_type& key) { return map_ != Shared() ? map_->erase(key) : 0; }
    iterator erase(const_iterator position) { return map_->erase(position); }
    void swap(Table& other) noexcept { std::swap(map_, other.map_); }

    T& operator[](const key_type& key) { return Made()[key]; }
    template <typename V>
    std::pair<iterator, bool> insert_or_assign(const key_type& key, V&& value) {
        return Made().insert_or_assign(key, std::forward<V>(value));
    }
    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return Made().emplace(std::forward<Args>(args)...);
    }
    // A hint taken before the table was made points into the shared map: the entry then goes in
    // unhinted.
    template <typename... Args>
    iterator emplace_hint(const_iterator hint, Args&&... args) {
        if (map_ == Shared()) return Made().emplace(std::forward<Args>(args)...).first;
        return map_->emplace_hint(hint, std::forward<Args>(args)...);
    }
    std::pair<iterator, bool> insert(const value_type& value) { return Made().insert(value); }

private:
    static Map* Shared() {
        static Map shared;
        return &shared;
    }
    Map& Made() {
        if (map_ == Shared()) map_ = Spare().Take();
        return *map_;
    }
    void Release() {
        if (map_ != Shared()) Spare().Give(map_);
    }

    // Empty maps kept by one thread; a map may go to another thread's spares than the one it
    // came from. A table that goes away after its thread's spares (in a destructor run at the
    // thread's or the program's exit) deletes its map.
    class Spares {
    public:
        ~Spares() {
            for (std::size_t i = 0; i < count_; ++i) delete maps_[i];
            count_ = 0;
            gone_ = true;
        }
        Map* Take() { return count_ > 0 ? maps_[--count_] : new Map(); }
        void Give(Map* map) {
            if (count_ == kKept || gone_) {
                delete map;
                return;
            }
            map->clear();
            maps_[count_++] = map;
        }

    private:
        static constexpr std::size_t kKept = 16;
        Map* maps_[kKept];
        std::size_t count_ = 0;
        bool gone_ = false;
    };
    static Spares& Spare() {
        static thread_local Spares spares;
        return spares;
    }

    Map* map_;
};

class ParametersImpl {
public:
    ParametersImpl(const TypesImpl& types, const ZelUnicodeString& objectType)
        : objectType(objectType), types(&types) {}
    ~ParametersImpl() { Clear(); }
    ParametersImpl(const ParametersImpl&) = delete;
    ParametersImpl& operator=(const ParametersImpl&) = delete;

    // Calls f(std::integral_constant<ValueKind, K>, table) for the 27 tables in kind order.
    template <typename F>
    void ForEachTable(F&& f);
    template <typename F>
    void ForEachTable(F&& f) const;

    // Removes every property and resets the object type to "Parameters"; the registry and the
    // defaults link stay.
    void Clear();
    // Makes this bag a deep copy of `source` (properties and object type); the registry and the
    // defaults link of this bag stay.
    void CopyFrom(const ParametersImpl& source);
    // Copies the properties of `source` into the empty `target`. Nested bags and object-array
    // elements are copied at every depth and bound to the registry of `target`.
    static void CopyTables(const ParametersImpl& source, ParametersImpl& target);
    // A new deep copy of `source` (properties and object type) bound to this registry, as a
    // bag nested in this one must be.
    std::unique_ptr<Parameters> NewCopy(const ParametersImpl& source) const;
    // Exchanges properties, element types and object types with `other`.
    void SwapContents(ParametersImpl& other);
    void SetObjectType(const ZelUnicodeString& typeName) { objectType = typeName; }
    void SetDefaults(const Parameters* link) { defaults = link; }
    const Parameters* GetDefaults() const { return defaults; }

    bool IsEmpty() const;
    // The reported type of an own property, probing the tables in lookup order.
    bool GetPropertyType(const ZelUnicodeString& name, ZelUnicodeString& type) const;
    bool HasPropertyWithType(const ZelUnicodeString& name, const ZelUnicodeString& typeName) const;
    long GetObjectArrayElementType(const ZelUnicodeString& name, ZelUnicodeString& type) const;
    bool RemoveProperty(const ZelUnicodeString& name);

    Parameters* FindObject(const ZelUnicodeString& name) const;
    Parameters* GetOrCreateObject(const ZelUnicodeString& name);
    std::vector<Parameters*>* GetOrCreateObjectArray(const ZelUnicodeString& name,
                                                     const ZelUnicodeString& elementType);
    long RemoveObject(const ZelUnicodeString& name);
    // Appends the names of the nested bags, in name order.
    void AppendObjectNames(std::vector<ZelUnicodeString>& names) const {
        for (const auto& entry : objects) names.push_back(entry.first);
    }
    bool RemoveUint8(const ZelUnicodeString& name);

    long WriteNumber(const ZelUnicodeString& name, const ZelUnicodeString& typeName, double value);
    long WriteNumberArray(const ZelUnicodeString& name, const ZelUnicodeString& arrayTypeName,
                          const std::vector<double>& values);

    // Appends (name, received type) for each property that `defaults` lacks in the same kind, and
    // (name, received type, expected type) when `defaults` holds the name under another type.
    long CompareWithDefaults(
        const Parameters& defaults,
        std::vector<std::pair<ZelUnicodeString, ZelUnicodeString>>& unknown,
        std::vector<std::pair<ZelUnicodeString, std::pair<ZelUnicodeString, ZelUnicodeString>>>&
            wrongType) const;

    // A new empty bag bound to this registry, owned by the caller.
    Parameters* NewParameters(const ZelUnicodeString& objectType) const;

    // Publishes through this bag's registry.
    void PublishError(const ZelUnicodeString& message) const;

    // The kind tables, in kind order.
    Table<ZelUnicodeString> strings;
    Table<bool> bools;
    Table<signed char> int8s;
    Table<unsigned char> uint8s;
    Table<short> int16s;
    Table<unsigned short> uint16s;
    Table<int> int32s;
    Table<unsigned int> uint32s;
    Table<long long> int64s;
    Table<unsigned long long> uint64s;
    Table<float> floats;
    Table<double> doubles;
    Table<Nimbo::Binary> buffers;
    Table<std::unique_ptr<Parameters>> objects;
    Table<std::vector<ZelUnicodeString>> stringArrays;
    Table<std::vector<bool>> boolArrays;
    Table<std::vector<signed char>> int8Arrays;
    Table<std::vector<unsigned char>> uint8Arrays;
    Table<std::vector<short>> int16Arrays;
    Table<std::vector<unsigned short>> uint16Arrays;
    Table<std::vector<int>> int32Arrays;
    Table<std::vector<unsigned int>> uint32Arrays;
    Table<std::vector<long long>> int64Arrays;
    Table<std::vector<unsigned long long>> uint64Arrays;
    Table<std::vector<float>> floatArrays;
    Table<std::vector<double>> doubleArrays;
    Table<ObjectArray> objectArrays;

    // Element object type of an object array, reported while its sequence is empty.
    Table<ZelUnicodeString> elementTypes;
    ZelUnicodeString objectType;
    const TypesImpl* types;
    const Parameters* defaults = nullptr;
};

// KindTable<K>::Get(impl) is the table of kind K; Value is its mapped type.
template <ValueKind K>
struct KindTable;

#define TARN_KIND_TABLE(KIND, MEMBER)                                                      \
    template <>                                                                            \
    struct KindTable<ValueKind::KIND> {                                                    \
        using Value = decltype(ParametersImpl::MEMBER)::mapped_type;                       \
        static Table<Value>& Get(ParametersImpl& impl) { return impl.MEMBER; }             \
        static const Table<Value>& Get(const ParametersImpl& impl) { return impl.MEMBER; } \
    };
TARN_KIND_TABLE(String, strings)
TARN_KIND_TABLE(Bool, bools)
TARN_KIND_TABLE(Int8, int8s)
TARN_KIND_TABLE(Uint8, uint8s)
TARN_KIND_TABLE(Int16, int16s)
TARN_KIND_TABLE(Uint16, uint16s)
TARN_KIND_TABLE(Int32, int32s)
TARN_KIND_TABLE(Uint32, uint32s)
TARN_KIND_TABLE(Int64, int64s)
TARN_KIND_TABLE(Uint64, uint64s)
TARN_KIND_TABLE(Float, floats)
TARN_KIND_TABLE(Double, doubles)
TARN_KIND_TABLE(Buffer, buffers)
TARN_KIND_TABLE(Object, objects)
TARN_KIND_TABLE(StringArray, stringArrays)
TARN_KIND_TABLE(BoolArray, boolArrays)
TARN_KIND_TABLE(Int8Array, int8Arrays)
TARN_KIND_TABLE(Uint8Array, uint8Arrays)
TARN_KIND_TABLE(Int16Array, int16Arrays)
TARN_KIND_TABLE(Uint16Array, uint16Arrays)
TARN_KIND_TABLE(Int32Array, int32Arrays)
TARN_KIND_TABLE(Uint32Array, uint32Arrays)
TARN_KIND_TABLE(Int64Array, int64Arrays)
TARN_KIND_TABLE(Uint64Array, uint64Arrays)
TARN_KIND_TABLE(FloatArray, floatArrays)
TARN_KIND_TABLE(DoubleArray, doubleArrays)
TARN_KIND_TABLE(ObjectArray, objectArrays)
#undef TARN_KIND_TABLE

namespace detail {
template <typename Impl, typename F, int... I>
void ForEachTableImpl(Impl& impl, F& f, std::integer_sequence<int, I...>) {
    (f(std::integral_constant<ValueKind, static_cast<ValueKind>(I + 1)>{},
       KindTable<static_cast<ValueKind>(I + 1)>::Get(impl)),
     ...);
}
}  // namespace detail

// The value of property `name` in the table of kind K, or null; never reports. The protocol
// layer reads message headers with it, where a missing property is not an error.
template <ValueKind K>
const typename KindTable<K>::Value* FindValue(const ParametersImpl& impl,
                                              const ZelUnicodeString& name) {
    const auto& table = KindTable<K>::Get(impl);
    auto found = table.find(name);
    return found != table.end() ? &found->second : nullptr;
}

template <typename F>
void ParametersImpl::ForEachTable(F&& f) {
    detail::ForEachTableImpl(*this, f, std::make_integer_sequence<int, kKindCount>{});
}

template <typename F>
void ParametersImpl::ForEachTable(F&& f) const {
    detail::ForEachTableImpl(*this, f, std::make_integer_sequence<int, kKindCount>{});
}

// Library access to the private parts of a Parameters.
class ParametersInternal {
public:
    static ParametersImpl& Impl(Parameters& p) { return *p.impl_; }
    static const ParametersImpl& Impl(const Parameters& p) { return *p.impl_; }
    static Parameters* New(const TypesImpl& types, const ZelUnicodeString& objectType) {
        return new Parameters(types, objectType);
    }
    static long FromBinary(Parameters& p, const Nimbo::Binary& bytes) {
        return p.FromBinary(bytes);
    }
    // An empty plain bag bound to `types`.
    static Parameters Make(const TypesImpl& types) { return Parameters(types, "Parameters"); }
    // Stores a deep copy of `value` (keeping its object type) as the nested bag `name`.
    static void PutObject(Parameters& bag, const ZelUnicodeString& name, const Parameters& value) {
        Impl(*bag.impl_->GetOrCreateObject(name)).CopyFrom(Impl(value));
    }
};

}  // namespace Tarn

#endif  // TARN_SRC_PARAMETERS_PARAMETERSIMPL_H_
