#pragma once
// Holder of a process-wide object that lives only while someone shares it:
// it remembers the object weakly and builds a fresh one when none is alive.
// A forked child starts remembering nothing: the lock may be held there by a
// thread of the parent (one building the object, say), and the object the
// parent made is its own (its threads are not in the child).

#include <memory>
#include <mutex>
#include <utility>

#include "Utilities/kz_fork_renewed.h"

namespace KZ {

template <typename T>
class SharedObject {
public:
    SharedObject() = default;
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    // The live object, built with T's default constructor when there is none.
    std::shared_ptr<T> get()
    {
        return get([] { return std::make_shared<T>(); });
    }

    // As get(), building with make() (returning std::shared_ptr<T>), e.g. for
    // a T whose constructor is private to its owner. An exception from make()
    // leaves the holder as it was. The weak reference is read under the mutex
    // too: C++17 has no atomic weak pointer, and an unguarded read racing the
    // store of a new object would be a data race.
    template <typename Factory>
    std::shared_ptr<T> get(Factory&& make)
    {
        return get(std::forward<Factory>(make), [](const T&) { return true; });
    }

    // As get(make), but a live object for which usable(object) is false is
    // left to those who hold it and a fresh one is built and remembered
    // instead (an object a forked child inherited, say).
    template <typename Factory, typename Usable>
    std::shared_ptr<T> get(Factory&& make, Usable&& usable)
    {
        std::shared_ptr<T> unusable;  // let go after the lock, never under it
        Remembered& remembered = *m_remembered;
        std::lock_guard<std::mutex> guard(remembered.mutex);
        std::shared_ptr<T> alive = remembered.object.lock();
        if (alive && usable(static_cast<const T&>(*alive))) {
            return alive;
        }
        unusable = std::move(alive);
        std::shared_ptr<T> created = make();
        remembered.object = created;
        return created;
    }

private:
    struct Remembered {
        std::weak_ptr<T> object;
        std::mutex mutex;
    };

    // What a forked child inherited is let go unread, never destroyed.
    ForkRenewed<Remembered> m_remembered;
};

}  // namespace KZ
