#pragma once
// The pointer of the test's X server moved and pressed as a user's mouse
// does (XTest), so that drags between windows go the real way.

namespace shell_test {

class Pointer {
 public:
  Pointer();  // on $DISPLAY
  ~Pointer();
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  bool connected() const { return display_ != nullptr; }
  void move(int x, int y);
  void press();
  void release();

 private:
  void* display_ = nullptr;
};

}  // namespace shell_test
