// placeholder so the library has a member
