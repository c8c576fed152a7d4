// The process entry: hands the application to GTK and does nothing else.
#include "App/gtk/ShellApp.h"

int main(int argc, char** argv) {
  return brevora::app::gtk::ShellApp::main(argc, argv);
}
