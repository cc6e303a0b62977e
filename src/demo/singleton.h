// The demo's program-wide objects: made on first use and freed at exit.
#pragma once

#include <cstdlib>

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
