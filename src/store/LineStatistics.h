// LineStatistics: the figures of a line's boards (sorbel-cli --stats), from a serial store or
// from a --log file.
//
//  nearestRank(values, percent): the nearest-rank percentile
//  computeStatistics(rows): the figures of a store's board rows
//  statisticsFromStore(store, stats, error): the figures of a store; reading changes nothing
//  statisticsFromLog(path, stats, error): the figures of a --log file
//  statisticsJson(stats, nameText): the figures as one JSON object
//  statisticsText(stats, nameText): the figures for a person
//
// A board is done when it has a row (or a log line); it is ok when its result is "ok" and
// failed otherwise (an interrupted board counts as failed). yield = ok / (ok + failed), 0
// without boards. median and p95 are nearest-rank percentiles of the boards' seconds (0
// without boards). voidNumbers: numbers void in the store (for the whole line, numbers a dead
// reserver left too, once voided); per group, and from a log, the boards whose serial_state is
// "void". Groups: per station (a log line's "station", else its "host"), per port, per file
// digest (file_sha256) and per UTC day (the first ten characters of the time, YYYY-MM-DD).
// statisticsJson and statisticsText show each group's name (a station, a port, a file's
// digest, a day: text as a settings file or a store gave it, any bytes) through the caller's
// nameText, the one its other outputs use: JSON needs UTF-8, a terminal no control bytes.
// Plain functions; they block only on the store or the file.
#pragma once

#include "store/NumberStore.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::store {

struct LineFigures {
    std::uint64_t boards = 0;
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    double yield = 0;
    double medianSeconds = 0;
    double p95Seconds = 0;
    std::uint64_t voidNumbers = 0;
};

struct LineStatistics {
    LineFigures total;
    // A store only: the numbers still reserved by a station that is gone, not yet voided (the
    // next line that opens the store voids them). Reading changes nothing.
    std::optional<std::uint64_t> goneReserved;
    std::map<std::string, LineFigures> perStation;
    std::map<std::string, LineFigures> perPort;
    std::map<std::string, LineFigures> perFile;
    std::map<std::string, LineFigures> perDay;
};

// Nearest rank: the smallest value with at least p percent of the values at or below it.
double nearestRank(std::vector<double> values, double percent);

LineStatistics computeStatistics(const std::vector<BoardRecord>& rows);
bool statisticsFromStore(NumberStore& store, LineStatistics& stats, std::string& error);
// Reads a JSON Lines file, one object a line (fields time, host, port, board, file,
// file_sha256, result, exit, bytes, seconds, retries; station, serial and serial_state when
// present); empty lines are skipped; a line that is not a JSON object fails with the file,
// the line number and the cause.
bool statisticsFromLog(const std::string& path, LineStatistics& stats, std::string& error);
using NameText = std::function<std::string(const std::string&)>;
// One JSON object {"boards":..,"ok":..,"failed":..,"yield":..,"median_seconds":..,
// "p95_seconds":..,"void_numbers":..,["reserved_by_gone_station":..,]"per_station":{NAME:
// {...}},"per_port":{..},"per_file":{..},"per_day":{..}}, reserved_by_gone_station from a
// store only.
std::string statisticsJson(const LineStatistics& stats, const NameText& nameText);
// The same figures for a person: a line for the whole line (from a store, then
// "reserved by a station that is gone: N"), then one per group under
// "per station:", "per port:", "per file:", "per day:", each
// "boards 80, ok 78, failed 2, yield 97.5%, median 1.52 s, p95 1.80 s, void numbers 1",
// a group's line indented and led by its name. Ends in a newline.
std::string statisticsText(const LineStatistics& stats, const NameText& nameText);

} // namespace sorbel::store
