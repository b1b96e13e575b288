/*
 * Totals board rows into LineFigures for the whole line and per station, port, file digest and UTC
 * day, with rows read from a NumberStore or a JSON Lines log, then renders them as text or JSON.
 * add accumulates counts and durations into a Group, and finish derives yield and nearest-rank
 * percentiles from it. Both readers go through computeStatistics; the store reader then overwrites
 * the total void count and adds the gone-reserved count from the store's own figures.
 */
#include "store/LineStatistics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace sorbel::store {

namespace {

// Keeps every duration, because the percentiles need all values, not a running sum.
struct Group {
    std::vector<double> seconds;
    LineFigures figures;
};

// Any result other than "ok" counts as failed, including "interrupted" and an empty one.
void add(Group& group, const BoardRecord& row) {
    ++group.figures.boards;
    if (row.result == "ok")
        ++group.figures.ok;
    else
        ++group.figures.failed;
    if (row.serialState == "void")
        ++group.figures.voidNumbers;
    group.seconds.push_back(row.seconds);
}

LineFigures finish(Group& group) {
    LineFigures f = group.figures;
    const auto judged = f.ok + f.failed;
    // Example: 78 ok and 2 failed give 78 / 80 = 0.975; no judged boards give 0.
    f.yield = judged == 0 ? 0 : static_cast<double>(f.ok) / static_cast<double>(judged);
    f.medianSeconds = nearestRank(group.seconds, 50);
    f.p95Seconds = nearestRank(group.seconds, 95);
    return f;
}

nlohmann::ordered_json figuresJson(const LineFigures& f) {
    nlohmann::ordered_json j;
    j["boards"] = f.boards;
    j["ok"] = f.ok;
    j["failed"] = f.failed;
    j["yield"] = f.yield;
    j["median_seconds"] = f.medianSeconds;
    j["p95_seconds"] = f.p95Seconds;
    j["void_numbers"] = f.voidNumbers;
    return j;
}

// A missing or null key gives empty text; a non-string value is its JSON form, so the number 42
// becomes "42".
std::string text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

// Takes values by copy because it sorts them. Example with five values: p95 is ceil(4.75) = 5,
// index 4, the largest; p50 is ceil(2.5) = 3, index 2, the middle. The max and min keep the index
// in range for percents of 0 or above 100.
double nearestRank(std::vector<double> values, double percent) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
    return values[std::min(index, values.size() - 1)];
}

LineStatistics computeStatistics(const std::vector<BoardRecord>& rows) {
    Group total;
    // std::map keeps each group ordered by name. A day is the first ten characters of the time,
    // the whole time when it is shorter, and an empty time gives the group "".
    std::map<std::string, Group> station, port, file, day;
    for (const BoardRecord& row : rows) {
        add(total, row);
        add(station[row.station], row);
        add(port[row.port], row);
        add(file[row.fileSha256], row);
        add(day[row.time.substr(0, 10)], row);
    }
    LineStatistics stats;
    stats.total = finish(total);
    for (auto& [name, group] : station)
        stats.perStation[name] = finish(group);
    for (auto& [name, group] : port)
        stats.perPort[name] = finish(group);
    for (auto& [name, group] : file)
        stats.perFile[name] = finish(group);
    for (auto& [name, group] : day)
        stats.perDay[name] = finish(group);
    return stats;
}

bool statisticsFromStore(NumberStore& store, LineStatistics& stats, std::string& error) {
    std::vector<BoardRecord> rows;
    std::uint64_t voided = 0;
    std::uint64_t gone = 0;
    if (!store.boards(rows, error) || !store.voidCount(voided, error) ||
        !store.goneCount(gone, error))
        return false;
    // The store's void count includes numbers voided without a row, so it replaces the total
    // derived from rows; the per-group counts still come from rows.
    stats = computeStatistics(rows);
    stats.total.voidNumbers = voided;
    stats.goneReserved = gone;
    return true;
}

bool statisticsFromLog(const std::string& path, LineStatistics& stats, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    std::vector<BoardRecord> rows;
    std::string line;
    // number counts every physical line, skipped blank ones included, so a fault names the file's
    // own line.
    for (long number = 1; std::getline(in, line); ++number) {
        // Drops the carriage return of a CRLF line before parsing.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        // Without exceptions, a parse error yields a discarded value rather than throwing.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object()) {
            error = path + " line " + std::to_string(number) + ": not a JSON object";
            return false;
        }
        BoardRecord r;
        r.time = text(object, "time");
        // Falls back to "host" only when "station" is absent; a null "station" gives empty text. A
        // missing or non-numeric "seconds" stays 0.
        r.station = object.contains("station") ? text(object, "station") : text(object, "host");
        r.port = text(object, "port");
        r.file = text(object, "file");
        r.fileSha256 = text(object, "file_sha256");
        r.result = text(object, "result");
        r.serialState = text(object, "serial_state");
        const auto seconds = object.find("seconds");
        if (seconds != object.end() && seconds->is_number())
            r.seconds = seconds->get<double>();
        rows.push_back(std::move(r));
    }
    // bad() separates a read failure from the normal end of the file, which ends the loop too.
    if (in.bad()) {
        error = path + ": read failed";
        return false;
    }
    stats = computeStatistics(rows);
    return true;
}

std::string statisticsText(const LineStatistics& stats, const NameText& nameText) {
    const auto line = [](const LineFigures& f) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "boards %llu, ok %llu, failed %llu, yield %.1f%%, median %.2f s, "
                      "p95 %.2f s, void numbers %llu",
                      static_cast<unsigned long long>(f.boards),
                      static_cast<unsigned long long>(f.ok),
                      static_cast<unsigned long long>(f.failed), f.yield * 100, f.medianSeconds,
                      f.p95Seconds, static_cast<unsigned long long>(f.voidNumbers));
        return std::string(text);
    };
    std::string out = line(stats.total) + "\n";
    // goneReserved is set only by the store reader, so log figures print no such line.
    if (stats.goneReserved)
        out += "reserved by a station that is gone: " + std::to_string(*stats.goneReserved) + "\n";
    const auto groups = [&](const char* title, const std::map<std::string, LineFigures>& map) {
        out += std::string(title) + ":\n";
        for (const auto& [name, figures] : map)
            out += "  " + (name.empty() ? std::string("(none)") : nameText(name)) + ": " +
                   line(figures) + "\n";
    };
    groups("per station", stats.perStation);
    groups("per port", stats.perPort);
    groups("per file", stats.perFile);
    groups("per day", stats.perDay);
    return out;
}

std::string statisticsJson(const LineStatistics& stats, const NameText& nameText) {
    // ordered_json keeps keys in insertion order, so the totals come first and the groups last.
    nlohmann::ordered_json j = figuresJson(stats.total);
    if (stats.goneReserved)
        j["reserved_by_gone_station"] = *stats.goneReserved;
    const auto groups = [&](const std::map<std::string, LineFigures>& map) {
        nlohmann::ordered_json g = nlohmann::ordered_json::object();
        for (const auto& [name, figures] : map)
            g[nameText(name)] = figuresJson(figures);
        return g;
    };
    j["per_station"] = groups(stats.perStation);
    j["per_port"] = groups(stats.perPort);
    j["per_file"] = groups(stats.perFile);
    j["per_day"] = groups(stats.perDay);
    return j.dump();
}

} // namespace sorbel::store
