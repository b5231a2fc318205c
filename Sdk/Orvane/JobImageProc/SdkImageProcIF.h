// The job side's door into a printer's image pipeline.
//
// The job thread reaches the pipeline only through these operations: it
// creates the object uninitialised, initialises it while it starts, wakes it
// when prints have been queued, asks it to end the printer job it is
// building ("divide"), asks whether a taken print still waits for its image,
// reads and clears the divide flag, and terminates it when the job thread
// ends. SdkImageProcManager is the pipeline of the print server; tests put a
// stand-in of their own behind the same door.
#pragma once

class SdkJobImageProcAPI;

class SdkImageProcIF {
 public:
  virtual ~SdkImageProcIF() = default;

  // Sets the pipeline up for one printer: 0 when it runs, 1 when it could
  // not be set up (what it made is released again).
  virtual unsigned int Initialize(unsigned int printerNo, SdkJobImageProcAPI* jobImageProcAPI, unsigned int jobPort,
                                  unsigned int usbPort) = 0;
  // Wakes the workers: 0 when woken or when a divide is waiting, 1 when the
  // pipeline is not set up.
  virtual unsigned int RestartPrint() = 0;
  // Ends the printer job being built at the next opportunity; 1 when the
  // pipeline is not set up.
  virtual unsigned int DividePrint() = 0;
  // Stops the workers and waits until they have ended; 1 when the pipeline
  // is not set up.
  virtual unsigned int Terminate() = 0;
  // True while a taken print's image has not been opened yet.
  virtual bool IsUnprocessImage() = 0;
  // The divide flag: a divided job is under way.
  virtual bool GetIsDivideMagFlag() = 0;
  virtual void SetIsDivideMagFlag(bool flag) = 0;
};
