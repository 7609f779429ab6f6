// Placeholder translation unit so the encoder library has a source until its
// writers land.
namespace Vantor { namespace detail { int orvexEncoderPlaceholder = 0; } }
