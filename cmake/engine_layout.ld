/* Added to the linker's own script for the shipped engine (see
   cmake/small_engine.cmake): the constants come first in the segment that
   holds the code, between the headers and the code, rather than at its end.

   A program header whose file size is cut short makes the kernel fill the
   rest of the segment with zeros. At the end of the segment that turns the
   last constants (the message table's compressed texts among them) into
   zeros, and the engine could then no longer say what it found; at the end
   of the code it stops the program at once, as damage to a segment of code
   always has. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
}
INSERT BEFORE .init;
