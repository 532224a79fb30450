#include "control-widget.h"

#include <initializer_list>

GType bp_control_widget_btn_type_get_type(void)
{
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        static const GEnumValue values[] = {
            {BP_CONTROL_WIDGET_BTN_TYPE_Link, "BP_CONTROL_WIDGET_BTN_TYPE_Link", "link"},
            {BP_CONTROL_WIDGET_BTN_TYPE_Route, "BP_CONTROL_WIDGET_BTN_TYPE_Route", "route"},
            {BP_CONTROL_WIDGET_BTN_TYPE_Shell, "BP_CONTROL_WIDGET_BTN_TYPE_Shell", "shell"},
            {BP_CONTROL_WIDGET_BTN_TYPE_Edt, "BP_CONTROL_WIDGET_BTN_TYPE_Edt", "edt"},
            {BP_CONTROL_WIDGET_BTN_TYPE_Del, "BP_CONTROL_WIDGET_BTN_TYPE_Del", "del"},
            {BP_CONTROL_WIDGET_BTN_TYPE_Add, "BP_CONTROL_WIDGET_BTN_TYPE_Add", "add"},
            {BP_CONTROL_WIDGET_BTN_TYPE_BTNULL, "BP_CONTROL_WIDGET_BTN_TYPE_BTNULL", "btnull"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type_id, g_enum_register_static("BpControlWidgetBtnType", values));
    }
    return type_id;
}

struct _BpControlWidgetPrivate {
    GtkToggleButton* link_btn;
    GtkToggleButton* route_btn;
    GtkToggleButton* shell_btn;
    GtkToggleButton* page_btns[3];
    GtkButton* add_btn;
    GtkButton* del_btn;
    GtkButton* edit_btn;
    int in_toggle;
    BpControlWidgetBtnType last_page;
};

enum { SIG_BTN_CLICKED, N_SIGNALS };
static guint control_signals[N_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE(BpControlWidget, bp_control_widget, GTK_TYPE_HBOX)

template <typename T>
static void drop(T*& widget)
{
    if (widget) {
        g_object_unref(widget);
        widget = nullptr;
    }
}

static void bp_control_widget_dispose(GObject* obj)
{
    BpControlWidgetPrivate* p = BP_CONTROL_WIDGET(obj)->priv;
    drop(p->link_btn);
    drop(p->route_btn);
    drop(p->shell_btn);
    for (GtkToggleButton*& b : p->page_btns)
        drop(b);
    drop(p->add_btn);
    drop(p->del_btn);
    drop(p->edit_btn);
    G_OBJECT_CLASS(bp_control_widget_parent_class)->dispose(obj);
}

static void bp_control_widget_class_init(BpControlWidgetClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = bp_control_widget_dispose;
    control_signals[SIG_BTN_CLICKED] =
        g_signal_new("sig-btn-clicked", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                     g_cclosure_marshal_VOID__ENUM, G_TYPE_NONE, 1, BP_TYPE_CONTROL_WIDGET_BTN_TYPE);
}

static void bp_control_widget_init(BpControlWidget* self)
{
    self->priv = static_cast<BpControlWidgetPrivate*>(bp_control_widget_get_instance_private(self));
    self->priv->last_page = BP_CONTROL_WIDGET_BTN_TYPE_BTNULL;
}

static void on_clicked(GtkButton* btn, gpointer self)
{
    bp_control_widget_on_btn_clicked(BP_CONTROL_WIDGET(self), btn);
}

static GtkToggleButton* page_button(BpControlWidget* self, const char* label)
{
    GtkToggleButton* b = GTK_TOGGLE_BUTTON(g_object_ref_sink(gtk_toggle_button_new_with_label(label)));
    gtk_box_pack_start(GTK_BOX(self), GTK_WIDGET(b), FALSE, FALSE, 0);
    return b;
}

static GtkButton* action_button(BpControlWidget* self, const char* label)
{
    GtkButton* b = GTK_BUTTON(g_object_ref_sink(gtk_button_new_with_label(label)));
    gtk_box_pack_end(GTK_BOX(self), GTK_WIDGET(b), FALSE, FALSE, 0);
    return b;
}

BpControlWidget* bp_control_widget_new(void)
{
    BpControlWidget* self = BP_CONTROL_WIDGET(g_object_new(BP_TYPE_CONTROL_WIDGET, nullptr));
    BpControlWidgetPrivate* p = self->priv;
    p->link_btn = page_button(self, "下发文件");
    p->route_btn = page_button(self, "路由设置");
    p->shell_btn = page_button(self, "开机脚本");
    p->page_btns[0] = GTK_TOGGLE_BUTTON(g_object_ref(p->link_btn));
    p->page_btns[1] = GTK_TOGGLE_BUTTON(g_object_ref(p->route_btn));
    p->page_btns[2] = GTK_TOGGLE_BUTTON(g_object_ref(p->shell_btn));
    p->add_btn = action_button(self, "+新增");
    p->del_btn = action_button(self, "-删除");
    p->edit_btn = action_button(self, " 编辑");
    // Pressed before the handlers are connected: the first page is shown at start without an
    // announcement, and last_page stays unset until a page button is clicked.
    gtk_toggle_button_set_active(p->link_btn, TRUE);
    for (GtkWidget* b : {GTK_WIDGET(p->link_btn), GTK_WIDGET(p->route_btn), GTK_WIDGET(p->shell_btn),
                         GTK_WIDGET(p->add_btn), GTK_WIDGET(p->del_btn), GTK_WIDGET(p->edit_btn)})
        g_signal_connect_object(b, "clicked", G_CALLBACK(on_clicked), self, GConnectFlags(0));
    gtk_widget_show_all(GTK_WIDGET(self));
    return self;
}

void bp_control_widget_togle_btns(BpControlWidget* self, int index)
{
    g_return_if_fail(self != NULL);
    for (int i = 0; i < 3; ++i)
        gtk_toggle_button_set_active(self->priv->page_btns[i], i == index);
}

void bp_control_widget_on_btn_clicked(BpControlWidget* self, GtkButton* btn)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(btn != NULL);
    BpControlWidgetPrivate* p = self->priv;
    // The clicks that togle_btns causes on the page buttons come back here.
    if (p->in_toggle != 0)
        return;
    BpControlWidgetBtnType type = BP_CONTROL_WIDGET_BTN_TYPE_BTNULL;
    if (btn == GTK_BUTTON(p->link_btn))
        type = BP_CONTROL_WIDGET_BTN_TYPE_Link;
    else if (btn == GTK_BUTTON(p->route_btn))
        type = BP_CONTROL_WIDGET_BTN_TYPE_Route;
    else if (btn == GTK_BUTTON(p->shell_btn))
        type = BP_CONTROL_WIDGET_BTN_TYPE_Shell;
    else if (btn == p->edit_btn)
        type = BP_CONTROL_WIDGET_BTN_TYPE_Edt;
    else if (btn == p->del_btn)
        type = BP_CONTROL_WIDGET_BTN_TYPE_Del;
    else if (btn == p->add_btn)
        type = BP_CONTROL_WIDGET_BTN_TYPE_Add;

    if (type < BP_CONTROL_WIDGET_BTN_TYPE_Edt) {
        p->in_toggle = 1;
        bp_control_widget_togle_btns(self, type);
        p->in_toggle = 0;
        if (type == p->last_page)
            return;
        g_signal_emit(self, control_signals[SIG_BTN_CLICKED], 0, type);
        p->last_page = type;
        return;
    }
    g_signal_emit(self, control_signals[SIG_BTN_CLICKED], 0, type);
}
