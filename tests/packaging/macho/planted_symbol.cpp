// A Mac program that imports a function no library of macOS exports: the Mach-O check
// (tests/packaging/check_macho.py) must refuse it. The linker lets the name through only
// because the build says so (-U), the way a private or newer function gets through a link
// with -undefined dynamic_lookup and then stops the program on the teacher's Mac.
extern "C" int fjt_planted_unknown_symbol(void);

int main() {
  return fjt_planted_unknown_symbol();
}
