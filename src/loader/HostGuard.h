// HostGuard: the worker's and the job's only way to their host once a stop may be asked for.
//
//  HostGuard(host, stop): wraps a WorkerHost and a stop token
//  stopping(): a stop has been requested; any thread
//  host(), token(): the host and the stop token
//  addStatusLine, setProgressRange, setProgressPos, enableButton, showMessage and every typed
//    report of WorkerHost: forwarded to the host while no stop has been requested
//  boardOverlay(board): the host's overlay for the board; none once stopping
//
// Every display operation, typed report and showMessage forwards to the host only while no
// stop has been requested; afterwards each is dropped and returns at once. So a stopped worker
// never calls its host again (a call that had already begun when the stop came is the host's
// to let return). It is a MessageSink itself, to be handed to SerialPort::setMessageSink and
// sendPacket, so port and packet failures reach the host's boxes under the same rule. Called
// on the worker thread only; stopping() may be asked from any thread.
#pragma once

#include "loader/WorkerHost.h"
#include "serial/MessageSink.h"

#include <stop_token>
#include <string>

namespace sorbel {

class HostGuard final : public MessageSink {
public:
    HostGuard(WorkerHost& host, std::stop_token stop) : host_(host), stop_(std::move(stop)) {}

    bool stopping() const { return stop_.stop_requested(); }
    WorkerHost& host() const { return host_; }
    const std::stop_token& token() const { return stop_; }

    void addStatusLine(const std::string& text) {
        if (!stopping())
            host_.addStatusLine(text);
    }
    void setProgressRange(int upper) {
        if (!stopping())
            host_.setProgressRange(upper);
    }
    void setProgressPos(int position) {
        if (!stopping())
            host_.setProgressPos(position);
    }
    void enableButton(int id, bool enabled) {
        if (!stopping())
            host_.enableButton(id, enabled);
    }
    void showMessage(const std::string& text) override {
        if (!stopping())
            host_.showMessage(text);
    }
    void resetRefused(const std::string& reason) {
        if (!stopping())
            host_.resetRefused(reason);
    }
    void portOpened() {
        if (!stopping())
            host_.portOpened();
    }
    void identificationReceived(bool matched) {
        if (!stopping())
            host_.identificationReceived(matched);
    }
    void passStarted(JobPass pass, std::uint64_t totalBytes) {
        if (!stopping())
            host_.passStarted(pass, totalBytes);
    }
    void passProgress(JobPass pass, std::uint64_t doneBytes, std::uint64_t totalBytes) {
        if (!stopping())
            host_.passProgress(pass, doneBytes, totalBytes);
    }
    void commandFailed(const CommandFailure& failure) {
        if (!stopping())
            host_.commandFailed(failure);
    }
    void jobEnded(const JobSummary& summary) {
        if (!stopping())
            host_.jobEnded(summary);
    }
    void connectionEnded(ConnectionEnd end) {
        if (!stopping())
            host_.connectionEnded(end);
    }
    void runEnded(RunEnd end) {
        if (!stopping())
            host_.runEnded(end);
    }
    void boardWaiting(int board, BoardWait wait) {
        if (!stopping())
            host_.boardWaiting(board, wait);
    }
    void identificationTimedOut(int board) {
        if (!stopping())
            host_.identificationTimedOut(board);
    }
    void boardStillAnswers(int board) {
        if (!stopping())
            host_.boardStillAnswers(board);
    }
    std::optional<ByteOverlay> boardOverlay(int board) {
        return stopping() ? std::optional<ByteOverlay>{} : host_.boardOverlay(board);
    }
    void overlaySent() {
        if (!stopping())
            host_.overlaySent();
    }
    void overlayWritten() {
        if (!stopping())
            host_.overlayWritten();
    }

private:
    WorkerHost& host_;
    std::stop_token stop_;
};

} // namespace sorbel
