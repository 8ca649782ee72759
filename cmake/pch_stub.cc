// The one unit of the targets that build the shared precompiled headers
// (cmake/modules.cmake, rr_precompiled_headers): the header is made when this
// file is compiled, and every module or test program reuses it.
