// Keeps the core library non-empty until the first helpers land.
namespace cv_dazo2_placeholder { int unused = 0; }
