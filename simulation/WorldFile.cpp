/*
 * Turns YAML text into a World and ends with a WorldFileError at the first thing it refuses.
 * read_world() fetches the text for parse_world(), which walks the tree through Reader: keys()
 * checks a map and calls back for its keys, list() does so for its items, and the callbacks store
 * the values. The name of the current spot travels down with the nodes, so a message can say
 * boxes[0].width_m. The start pose is checked last, against the finished arena and obstacles.
 */
#include "WorldFile.h"

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <yaml-cpp/yaml.h>

#include "YamlFile.h"

namespace sim {

namespace {

class Reader {
public:
    explicit Reader(std::string source) : source_name(std::move(source)) {}

    // Being [[noreturn]], it lets callers go straight on after a failed check, as number() does
    // with a value that only its try block sets.
    [[noreturn]] void fail(const std::string& what) const {
        throw WorldFileError("World file " + source_name + ": " + what);
    }

    double number(const YAML::Node& node, const std::string& name) const {
        // A key with nothing after it holds null, which is no scalar, and '' is an empty scalar;
        // both end here.
        if (!node.IsScalar() || node.Scalar().empty()) {
            fail(name + " has no number");
        }
        double value;
        try {
            value = node.as<double>();
        } catch (const YAML::Exception&) {
            fail(name + " is '" + node.Scalar() + "', not a number");
        }
        // YAML's .inf and .nan convert to double without an error. NaN has to stop here, since the
        // comparisons in positive() and in the start check are false for it and would let it pass.
        if (!std::isfinite(value)) {
            fail(name + " is not a finite number");
        }
        return value;
    }

    double positive(const YAML::Node& node, const std::string& name) const {
        const double value = number(node, name);
        if (value <= 0.0) {
            fail(name + " must be above 0");
        }
        return value;
    }

    /// Calls `take` for each key of the map `node` (named `name`), refusing one that is
    /// repeated or not among `known`; then refuses a missing one of `required`.
    void keys(const YAML::Node& node, const std::string& name, const std::set<std::string>& known,
              const std::set<std::string>& required,
              const std::function<void(const std::string&, const YAML::Node&, const std::string&)>& take) const {
        if (!node.IsMap()) {
            fail((name.empty() ? std::string("the file") : name) + " is not a map of keys");
        }
        // Comes before the loop, which reads each key as a scalar and does not look for repeats
        // itself.
        const std::string problem = yaml_file::key_problem(node, name);
        if (!problem.empty()) {
            fail(problem);
        }
        std::set<std::string> seen;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            const std::string full = yaml_file::full_name(name, key);
            if (known.count(key) == 0) {
                fail("unknown key '" + full + "'");
            }
            seen.insert(key);
            // Runs in the order of the map and before missing keys are found, so `take` must not
            // count on another key having come first.
            take(key, entry.second, full);
        }
        for (const auto& key : required) {
            if (seen.count(key) == 0) {
                fail(yaml_file::full_name(name, key) + " is missing");
            }
        }
    }

    // Item has to be named at the call, as in list<Box>, since it cannot be deduced from a lambda.
    // An empty list gives no items, but a bare key is null and is refused.
    template <typename Item>
    std::vector<Item> list(const YAML::Node& node, const std::string& name,
                           const std::function<Item(const YAML::Node&, const std::string&)>& item) const {
        if (!node.IsSequence()) {
            fail(name + " is not a list");
        }
        std::vector<Item> items;
        for (size_t i = 0; i < node.size(); ++i) {
            items.push_back(item(node[i], name + "[" + std::to_string(i) + "]"));
        }
        return items;
    }

private:
    std::string source_name;
};

}  // namespace

World parse_world(const std::string& text, const std::string& source_name, double body_radius_m) {
    const Reader reader(source_name);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& error) {
        // A syntax error leaves as a WorldFileError too, so callers have one type to catch for it
        // and for bad values.
        reader.fail(error.what());
    }
    World world;
    // Empty text, or comments alone, loads as null and means World's defaults.
    if (root.IsNull()) {
        return world;
    }
    // The empty name marks the top level, so its keys are reported bare: arena, then arena.width_m
    // one level down.
    reader.keys(
        root, "", {"arena", "start", "boxes", "cylinders", "ambient"}, {},
        [&](const std::string& key, const YAML::Node& value, const std::string& name) {
            if (key == "arena") {
                reader.keys(value, name, {"width_m", "depth_m"}, {},
                            [&](const std::string& size, const YAML::Node& node, const std::string& full) {
                                (size == "width_m" ? world.width_m : world.depth_m) = reader.positive(node, full);
                            });
            } else if (key == "start") {
                reader.keys(value, name, {"x_m", "y_m", "theta_rad"}, {},
                            [&](const std::string& part, const YAML::Node& node, const std::string& full) {
                                const double number = reader.number(node, full);
                                if (part == "x_m") {
                                    world.start.x_m = number;
                                } else if (part == "y_m") {
                                    world.start.y_m = number;
                                } else {
                                    world.start.heading_rad = number;
                                }
                            });
            } else if (key == "boxes") {
                world.boxes = reader.list<Box>(value, name, [&](const YAML::Node& node, const std::string& item) {
                    // Each item starts from a fresh box, so yaw_rad stays 0 where it is left out.
                    Box box;
                    reader.keys(node, item, {"x_m", "y_m", "width_m", "depth_m", "yaw_rad"},
                                {"x_m", "y_m", "width_m", "depth_m"},
                                [&](const std::string& part, const YAML::Node& field, const std::string& full) {
                                    if (part == "x_m") {
                                        box.x_m = reader.number(field, full);
                                    } else if (part == "y_m") {
                                        box.y_m = reader.number(field, full);
                                    } else if (part == "width_m") {
                                        box.width_m = reader.positive(field, full);
                                    } else if (part == "depth_m") {
                                        box.depth_m = reader.positive(field, full);
                                    } else {
                                        box.yaw_rad = reader.number(field, full);
                                    }
                                });
                    return box;
                });
            } else if (key == "cylinders") {
                world.cylinders =
                    reader.list<Cylinder>(value, name, [&](const YAML::Node& node, const std::string& item) {
                        Cylinder cylinder;
                        reader.keys(node, item, {"x_m", "y_m", "radius_m"}, {"x_m", "y_m", "radius_m"},
                                    [&](const std::string& part, const YAML::Node& field, const std::string& full) {
                                        if (part == "x_m") {
                                            cylinder.x_m = reader.number(field, full);
                                        } else if (part == "y_m") {
                                            cylinder.y_m = reader.number(field, full);
                                        } else {
                                            cylinder.radius_m = reader.positive(field, full);
                                        }
                                    });
                        return cylinder;
                    });
            } else {
                // Only ambient is left, as keys() refuses names outside the list above; a key
                // added to that list needs its own branch, or it would be read as ambient.
                const double ambient = reader.number(value, name);
                if (ambient < 0.0 || ambient > 65535.0) {
                    reader.fail(name + " is outside 0 .. 65535 counts");
                }
                world.ambient = ambient;
            }
        });
    // Has to wait for the whole map, which may give start before arena or boxes. In a 4 m arena a
    // body of radius 0.25 may start at x 1.75, just touching the wall at 2, but 1.8 reaches 2.05
    // and is refused.
    const Pose& start = world.start;
    if (std::fabs(start.x_m) + body_radius_m > world.width_m / 2.0 ||
        std::fabs(start.y_m) + body_radius_m > world.depth_m / 2.0) {
        reader.fail("start puts the robot outside the arena");
    }
    // overlaps() counts the walls too, so the arena check has to come first for this message to
    // name the right cause.
    if (world.overlaps(start.x_m, start.y_m, body_radius_m)) {
        reader.fail("start puts the robot inside an obstacle");
    }
    return world;
}

World read_world(const std::string& path, double body_radius_m) {
    std::string text;
    const std::string problem = yaml_file::read_text(path, text);
    if (!problem.empty()) {
        throw WorldFileError("World file " + path + ": " + problem);
    }
    // The path doubles as the source name, so errors in the contents name the file as well.
    return parse_world(text, path, body_radius_m);
}

}  // namespace sim
