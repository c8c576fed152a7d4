// A person's input through the X server's test extension. Apart from the other test sources:
// the X headers define macros (None, Bool, Status) that clash with theirs.
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace brevora::e2e {

bool pressAt(GtkWidget* widget, double x, double y, int button) {
  GtkNative* native = gtk_widget_get_native(widget);
  if (native == nullptr) return false;
  graphene_point_t inWidget = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  graphene_point_t inNative;
  if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &inWidget, &inNative)) return false;
  double surfaceX = 0, surfaceY = 0;
  gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
  GdkSurface* surface = gtk_native_get_surface(native);
  if (!GDK_IS_X11_SURFACE(surface)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
                        static_cast<int>(inNative.x + surfaceX),
                        static_cast<int>(inNative.y + surfaceY), &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
  XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
  XFlush(display);
  return true;
}

}  // namespace brevora::e2e
