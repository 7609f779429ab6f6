// Process-wide registry of colour-space transformer factories.
#include "color/transformer_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "buffer/image_transformer.h"

namespace Vantor {

namespace {

// Keeps one factory per colour-space pair, plus an identity factory held apart from the map, and
// answers lookups from them. Each public function that touches the table first runs the standard
// installation through one shared once-flag. Changes take the mutex exclusively, while lookups
// share it and can run in parallel.
struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, std::unique_ptr<TransformerFactory>> factories;
    std::unique_ptr<TransformerFactory> identity;
};

Registry& table() {
    // Built on first use, so it is ready even when another file's static initialiser registers a
    // factory.
    static Registry registry;
    return registry;
}

std::once_flag standardOnce;

void store(std::unique_ptr<TransformerFactory> factory) {
    // A null factory is ignored here, whereas storeIdentity accepts null and so turns the fallback
    // off.
    if (!factory) return;
    std::string key = transformerKey(factory->sourceColorSpace(), factory->destinationColorSpace());
    Registry& r = table();
    std::unique_lock lock(r.mutex);
    // The replaced factory is destroyed here; transformers it made keep no reference.
    r.factories[key] = std::move(factory);
}

void storeIdentity(std::unique_ptr<TransformerFactory> factory) {
    Registry& r = table();
    std::unique_lock lock(r.mutex);
    r.identity = std::move(factory);
}

template <typename Imp>
void add() {
    store(std::make_unique<SlimColorSpaceTransformerFactory<Imp>>());
}

void installStandard() {
    add<CMYKtoRGBFactoryImp>();
    add<CMYKtoRGBKFactoryImp>();
    add<RGBtoCMYKFactoryImp>();
    add<RGBtoGrayscaleFactoryImp>();
    add<YIQtoRGBFactoryImp>();
    add<RGBtoYIQFactoryImp>();
    add<CMYKtoYIQKFactoryImp>();
    add<YIQKtoCMYKFactoryImp>();
    add<YIQKtoRGBFactoryImp>();
    add<GrayscaleToRGBFactoryImp>();
    // IdentityImp's -1 constants never become a key, because it bypasses store.
    storeIdentity(std::make_unique<SlimColorSpaceTransformerFactory<IdentityImp>>());
}

}  // namespace

void ensureStandardTransformers() {
    std::call_once(standardOnce, [] { installStandard(); });
    setTransformerLookup(&lookupTransformer);
}

std::string transformerKey(int32_t sourceColorSpace, int32_t destinationColorSpace) {
    // Source 3 and destination 1 give "3.to.1", so the two directions of a pair are separate
    // entries.
    return std::to_string(sourceColorSpace) + ".to." + std::to_string(destinationColorSpace);
}

void registerFactory(std::unique_ptr<TransformerFactory> factory) {
    // Installing the standard set first keeps a later first use from overwriting the caller's
    // factory.
    std::call_once(standardOnce, [] { installStandard(); });
    store(std::move(factory));
}

void setIdentityFactory(std::unique_ptr<TransformerFactory> factory) {
    std::call_once(standardOnce, [] { installStandard(); });
    storeIdentity(std::move(factory));
}

void registerStandardTransformers() {
    bool first = false;
    std::call_once(standardOnce, [&] {
        installStandard();
        first = true;
    });
    // When the flag was already used the lambda does not run, so the set is installed again here;
    // on a first call it is installed just once.
    if (!first) installStandard();
    setTransformerLookup(&lookupTransformer);
}

std::unique_ptr<ImageTransformer> lookupTransformer(const ImageBufferInfo& destination,
                                                    const ImageBufferInfo& source) {
    std::call_once(standardOnce, [] { installStandard(); });
    const int32_t from = source.colorSpace(), to = destination.colorSpace();
    Registry& r = table();
    std::shared_lock lock(r.mutex);
    auto it = r.factories.find(transformerKey(from, to));
    // The shared lock is held during create, so the factory cannot be replaced and destroyed
    // meanwhile. A factory must therefore not register others from inside create, as that would
    // wait for this same lock.
    if (it != r.factories.end()) return it->second->create(destination, source);
    const bool greyView =
        to == ColorSpace::Grayscale && (from == ColorSpace::YIQ || from == ColorSpace::YIQK);
    if ((from == to || greyView) && r.identity) return r.identity->create(destination, source);
    return nullptr;
}

}  // namespace Vantor
