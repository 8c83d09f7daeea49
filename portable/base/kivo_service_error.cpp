/*
 * Turns a stored exception, which must not be null, into page text by rethrowing it so that the
 * catch clauses can tell its type.
 */
#include "base/kivo_service_error.h"

namespace kivo {

std::string pageText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KivoServiceError& error) {
        return error.text();
    } catch (...) {
        return kGenericFailureText;
    }
}

}  // namespace kivo
