#pragma once
// The pointer of the test's X server moved and pressed as a user's mouse
// does (XTest), so that drags between windows go the real way.

namespace shell_test {

class Pointer {
 public:
  Pointer();  // on $DISPLAY
  ~Pointer();  // lets go of a button still pressed
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  bool connected() const { return display_ != nullptr; }
  void move(int x, int y);
  void press();
  void release();

 private:
  void* display_ = nullptr;
  bool pressed_ = false;
};

}  // namespace shell_test
