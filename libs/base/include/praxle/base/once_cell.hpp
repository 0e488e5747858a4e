#pragma once
// Cells written once and then read without locks.
//  - SetOnce<T>: the first set wins. Reading is one atomic load, so a value set at start-up (the
//    crash-report folder) can be read from a signal handler.
//  - FillOnce<T>: filled on first use by a function that may fail; concurrent first readers make
//    one fill between them, and a failed fill leaves the cell empty for the next reader to try.
// "Set to absent counts as set" is SetOnce<std::optional<T>>.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace praxle {

namespace detail {

enum class CellState : std::uint8_t { empty, filling, filled };

// Storage shared by the two cells: the value exists exactly when the state is `filled`.
template <typename T>
class CellStorage {
  public:
    CellStorage() = default;
    CellStorage(const CellStorage&) = delete;
    CellStorage& operator=(const CellStorage&) = delete;
    ~CellStorage() {
        if (state_.load(std::memory_order_acquire) == CellState::filled)
            value()->~T();
    }

    const T* get() const noexcept {
        return state_.load(std::memory_order_acquire) == CellState::filled ? value() : nullptr;
    }

  protected:
    T* value() noexcept { return std::launder(reinterpret_cast<T*>(bytes_)); }
    const T* value() const noexcept { return std::launder(reinterpret_cast<const T*>(bytes_)); }

    std::atomic<CellState> state_{CellState::empty};
    alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace detail

template <typename T>
class SetOnce : public detail::CellStorage<T> {
    static_assert(std::atomic<detail::CellState>::is_always_lock_free);

  public:
    // Stores the value unless the cell is set already (then false). A set racing with another one
    // waits until that one is complete, so after set returns get() is never null.
    bool set(T value) {
        using detail::CellState;
        CellState expected = CellState::empty;
        if (!this->state_.compare_exchange_strong(expected, CellState::filling,
                                                  std::memory_order_acquire)) {
            while (expected == CellState::filling) {
                this->state_.wait(CellState::filling, std::memory_order_acquire);
                expected = this->state_.load(std::memory_order_acquire);
            }
            return false;
        }
        try {
            ::new (static_cast<void*>(this->bytes_)) T(std::move(value));
        } catch (...) {
            this->state_.store(CellState::empty, std::memory_order_release);
            this->state_.notify_all();
            throw;
        }
        this->state_.store(CellState::filled, std::memory_order_release);
        this->state_.notify_all();
        return true;
    }
};

template <typename T>
class FillOnce : public detail::CellStorage<T> {
  public:
    // The value, filling the cell with `fill()` first when it is empty. `fill` returns
    // std::expected<T, E>; its error is passed on and the cell stays empty. An exception from
    // `fill` also leaves the cell empty (and is passed on).
    template <typename F>
    auto get_or_try_fill(F&& fill)
        -> std::expected<const T*, typename std::invoke_result_t<F&>::error_type> {
        using detail::CellState;
        if (const T* existing = this->get())
            return existing;
        {
            std::unique_lock lock(mutex_);
            filled_or_free_.wait(lock, [&] {
                return this->state_.load(std::memory_order_relaxed) != CellState::filling;
            });
            if (this->state_.load(std::memory_order_relaxed) == CellState::filled) {
                return this->value();
            }
            this->state_.store(CellState::filling, std::memory_order_relaxed);
        }
        auto finish = [this](bool filled) {
            {
                std::lock_guard lock(mutex_);
                this->state_.store(filled ? CellState::filled : CellState::empty,
                                   std::memory_order_release);
            }
            filled_or_free_.notify_all();
        };
        try {
            auto result = fill();
            if (!result) {
                finish(false);
                return std::unexpected(std::move(result).error());
            }
            ::new (static_cast<void*>(this->bytes_)) T(std::move(*result));
        } catch (...) {
            finish(false);
            throw;
        }
        finish(true);
        return this->value();
    }

    // The same for a fill that cannot fail.
    template <typename F>
    const T& get_or_fill(F&& fill) {
        struct NoError {};
        auto result = get_or_try_fill([&]() -> std::expected<T, NoError> { return fill(); });
        return **result;
    }

  private:
    std::mutex mutex_;
    std::condition_variable filled_or_free_;
};

}  // namespace praxle
