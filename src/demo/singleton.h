// The demo's program-wide objects: made on first use and freed at exit.
#pragma once

#include <cstdlib>
#include <new>

template <class T>
class DemoSingleton {
public:
  // make builds the object when there is none. The exit handler is
  // registered once the object is made, so that it runs before the exit of
  // whatever the construction brought up first.
  template <class Make>
  static T* get(Make make) {
    if (!s_object) {
      s_object = make();
      static const bool registered = (std::atexit(&DemoSingleton::release), true);
      (void)registered;
    }
    return s_object;
  }

  // Frees the object; the next get makes a new one (tests start over).
  static void release() {
    T* object = s_object;
    s_object = nullptr;
    delete object;
  }

private:
  static T* s_object;
};

template <class T>
T* DemoSingleton<T>::s_object = nullptr;

// The record a kind of game object shares (its type, templates, message
// types): made on first use and kept for the program; releaseAtExit lets go
// of its handles at exit.
template <class T>
class DemoShared {
public:
  // Null without memory for it.
  static T* made(void (*releaseAtExit)()) {
    if (!s_record) {
      s_record = new (std::nothrow) T;
      if (s_record) std::atexit(releaseAtExit);
    }
    return s_record;
  }
  // Null until made.
  static T* get() { return s_record; }

private:
  static T* s_record;
};

template <class T>
T* DemoShared<T>::s_record = nullptr;
