/* A GTK3 window for the hands helper's window-text tests: "form" shows a label, an entry, a
   password entry and a button; "short" shows only a short label. Usage: window MODE TITLE X Y.
   Prints "ready" once the window is on the screen. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean on_drawn(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)w;
  (void)e;
  (void)data;
  static int said = 0;
  if (!said) {
    said = 1;
    printf("ready\n");
    fflush(stdout);
  }
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  gtk_init(NULL, NULL);
  g_set_prgname("handswindow");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), argv[2]);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[3]), atoi(argv[4]));
  gtk_window_set_default_size(GTK_WINDOW(win), 420, 220);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(win), box);
  if (g_strcmp0(argv[1], "form") == 0) {
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Delivery address for the parcel"), FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "42 Harbour Road");
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    GtkWidget* secret = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
    gtk_entry_set_text(GTK_ENTRY(secret), "hunter2secret");
    gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label("Send parcel"), FALSE, FALSE, 0);
  } else {
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Hi"), FALSE, FALSE, 0);
  }
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect_after(win, "draw", G_CALLBACK(on_drawn), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
