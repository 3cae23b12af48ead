#pragma once

#include <optional>
#include <utility>

#include <QList>
#include <QString>

namespace Vantrel {

// Changes to a child's environment, applied in insertion order: a value sets
// the variable, no value removes it. Names compare exactly.
class EnvironmentMap {
public:
    using Entry = std::pair<QString, std::optional<QString>>;

    EnvironmentMap() = default;
    EnvironmentMap(std::initializer_list<Entry> entries) {
        for (const Entry& entry : entries) Set(entry.first, entry.second);
    }

    // Replaces an entry of that name in place, else appends one.
    void Set(const QString& name, std::optional<QString> value) {
        for (Entry& entry : entries_)
            if (entry.first == name) {
                entry.second = std::move(value);
                return;
            }
        entries_.append({name, std::move(value)});
    }

    bool Contains(const QString& name) const { return Find(name) != nullptr; }

    // The entry's value (which may be "remove"), or null without an entry.
    const std::optional<QString>* Find(const QString& name) const {
        for (const Entry& entry : entries_)
            if (entry.first == name) return &entry.second;
        return nullptr;
    }

    const QList<Entry>& Entries() const { return entries_; }
    qsizetype Size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const EnvironmentMap&) const = default;

private:
    QList<Entry> entries_;
};

}  // namespace Vantrel
