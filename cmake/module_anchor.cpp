// The component's code comes from the folder libraries linked whole into
// libzul_com.so; this file only gives the target a source of its own.
