// Geo: a sample command module. Read it beside its definition files in
// examples/deployment/resources/ (TarnDeployedTypes/Point.json, Polygon.json and
// TarnDeployedCommands/Main/*.json): the files declare what each phase accepts and answers, the
// library checks every phase against them before calling the callbacks below, and this module
// only does the work.
//
// Object types (declareTypes): Point {x, y: double} and Polygon {points: Point[]}.
// Commands (createCommand), all version 1:
//   distance    begin: two Points "from" and "to"; answers "distance".
//   pathLength  begin: optional "unit" ("m" by default, or "km"); each send: one "point";
//               end: answers "length" in that unit and "count", the number of points.
//   survey      send: a "polygon" and an optional "label" (a parameter file declares them);
//               answers a Message with the domains "progress" and "result".
#include <TarnCommandBinder.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

struct Point {
    double x = 0;
    double y = 0;
};

struct Polygon {
    std::vector<Point> points;
};

long SerializePoint(Tarn::Parameters& target, const void* object) {
    const Point& point = *static_cast<const Point*>(object);
    if (target.WriteDouble("x", point.x) < 0 || target.WriteDouble("y", point.y) < 0) return E_FAIL;
    return S_OK;
}

void* UnserializePoint(const Tarn::Parameters& source) {
    auto* point = new Point;
    source.ReadDouble("x", point->x);
    source.ReadDouble("y", point->y);
    return point;
}

long SerializePolygon(Tarn::Parameters& target, const void* object) {
    const Polygon& polygon = *static_cast<const Polygon*>(object);
    std::vector<const void*> points;
    for (const Point& point : polygon.points) points.push_back(&point);
    return target.WriteObjectArray("points", "Point", points);
}

// The points of a Polygon are an object array, which is read element by element with the
// iterator: "x" and "y" come first in each element (doubles, in name order).
void* UnserializePolygon(const Tarn::Parameters& source) {
    auto* polygon = new Polygon;
    for (Tarn::ParametersIterator it = source.Begin(); it != source.End(); ++it) {
        if (it.GetName() != "points" || !it.IsObjectArray()) continue;
        for (unsigned int i = 0; i < it.GetObjectArraySize(); ++i) {
            Point point;
            for (Tarn::ParametersIterator field = it.ObjectArrayBegin(i),
                                          end = it.ObjectArrayEnd(i);
                 field != end; ++field) {
                ZelUnicodeString text;
                field.GetStringValue(text);
                const double value = std::strtod(text.c_str(), nullptr);
                if (field.GetName() == "x") point.x = value;
                if (field.GetName() == "y") point.y = value;
            }
            polygon->points.push_back(point);
        }
    }
    return polygon;
}

// Reads the typed object `name`, or returns false.
template <typename T>
bool ReadTyped(const Tarn::Parameters& parameters, const char* name, const char* type, T& out) {
    void* object = nullptr;
    if (parameters.ReadObject(name, type, object) < 0 || object == nullptr) return false;
    out = *static_cast<T*>(object);
    delete static_cast<T*>(object);
    return true;
}

double Distance(const Point& a, const Point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

class DistanceCommand : public Tarn::CommandInterface {
public:
    explicit DistanceCommand(Tarn::Node& node) : node_(node) {}

    long OnBegin(Tarn::Parameters& parameters, Tarn::Channel& channel) override {
        Point from;
        Point to;
        if (!ReadTyped(parameters, "from", "Point", from) ||
            !ReadTyped(parameters, "to", "Point", to)) {
            return E_FAIL;
        }
        Tarn::Parameters answer = node_.CreateParameters();
        answer.WriteDouble("distance", Distance(from, to));
        return channel.Answer(answer);
    }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return S_OK; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return S_OK; }
    long OnDisconnect() override { return S_OK; }

private:
    Tarn::Node& node_;
};

// One path per call: the instance lives from the call's first message to its end.
class PathLengthCommand : public Tarn::CommandInterface {
public:
    explicit PathLengthCommand(Tarn::Node& node) : node_(node) {}

    long OnBegin(Tarn::Parameters& parameters, Tarn::Channel&) override {
        // "unit" is optional: its declared default reads "m" when the caller sent none.
        if (parameters.ReadString("unit", unit_) < 0) return E_FAIL;
        if (unit_ == "km") {
            metres_ = 1000;
        } else if (unit_ != "m") {
            return E_FAIL;
        }
        return S_OK;
    }
    long OnCommand(Tarn::Parameters& parameters, Tarn::Channel&) override {
        Point point;
        if (!ReadTyped(parameters, "point", "Point", point)) return E_FAIL;
        if (count_ > 0) length_ += Distance(last_, point);
        last_ = point;
        ++count_;
        return S_OK;
    }
    long OnEnd(Tarn::Parameters&, Tarn::Channel& channel) override {
        Tarn::Parameters answer = node_.CreateParameters();
        answer.WriteDouble("length", length_ / metres_);
        answer.WriteString("unit", unit_);
        answer.WriteUint32("count", count_);
        return channel.Answer(answer);
    }
    long OnDisconnect() override { return S_OK; }

private:
    Tarn::Node& node_;
    ZelUnicodeString unit_ = "m";
    double metres_ = 1;
    double length_ = 0;
    Point last_;
    unsigned int count_ = 0;
};

class SurveyCommand : public Tarn::CommandInterface {
public:
    explicit SurveyCommand(Tarn::Node& node) : node_(node) {}

    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return S_OK; }
    long OnCommand(Tarn::Parameters& parameters, Tarn::Channel& channel) override {
        Polygon polygon;
        ZelUnicodeString label;
        if (!ReadTyped(parameters, "polygon", "Polygon", polygon) ||
            parameters.ReadString("label", label) < 0) {
            return E_FAIL;
        }
        const std::size_t n = polygon.points.size();
        double perimeter = 0;
        double twiceArea = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Point& a = polygon.points[i];
            const Point& b = polygon.points[(i + 1) % n];
            perimeter += Distance(a, b);
            twiceArea += a.x * b.y - b.x * a.y;
        }
        Tarn::Parameters progress = node_.CreateParameters();
        progress.WriteUint32("pointsRead", static_cast<unsigned int>(n));
        progress.WriteBool("done", true);
        Tarn::Parameters result = node_.CreateParameters();
        result.WriteString("label", label);
        result.WriteDouble("perimeter", perimeter);
        result.WriteDouble("area", std::fabs(twiceArea) / 2);
        Tarn::Message message = node_.CreateMessage();
        message.AnswerDomain("progress", progress);
        message.AnswerDomain("result", result);
        return channel.Answer(message);
    }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return S_OK; }
    long OnDisconnect() override { return S_OK; }

private:
    Tarn::Node& node_;
};

}  // namespace

Tarn::CommandInterface* createCommand(Tarn::Node& node, const ZelUnicodeString& commandName,
                                      std::int32_t version) {
    if (version != 1) return nullptr;
    if (commandName == "distance") return new DistanceCommand(node);
    if (commandName == "pathLength") return new PathLengthCommand(node);
    if (commandName == "survey") return new SurveyCommand(node);
    return nullptr;
}

void deleteCommand(Tarn::CommandInterface* command) { delete command; }

long declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName) {
    if (typeName == "Point") {
        return types.GetImpl().DeclareType("Point", &SerializePoint, &UnserializePoint);
    }
    if (typeName == "Polygon") {
        return types.GetImpl().DeclareType("Polygon", &SerializePolygon, &UnserializePolygon);
    }
    return E_FAIL;
}
